/*
 * Runs ReadFull for a block of 10 bytes over a connection that plays back scripted results, and
 * checks the count, the final status and how far the buffer was filled.
 */
#include "netutil/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace netutil {
namespace {

// A connection whose reads return the scripted results in turn, each
// filling its count of bytes with 'x'.
class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(std::vector<IoResult> reads) : reads_(reads.begin(), reads.end()) {}

  IoResult Read(char* buf, size_t len) override {
    // A spent script reads as the end of the stream, so a ReadFull that asks once too often gets
    // an error instead of looping on empty reads.
    if (reads_.empty()) return {0, Eof()};
    IoResult r = reads_.front();
    reads_.pop_front();
    // The fill is capped at len, since a scripted count may be larger than the room left.
    std::fill(buf, buf + std::min(r.count, len), 'x');
    return r;
  }
  IoResult Write(const char*, size_t) override { return {}; }
  base::Status Close() override { return {}; }

 private:
  std::deque<IoResult> reads_;
};

TEST(ReadFullTest, RepeatsShortReadsAndEndsAsTheBlockDid) {
  struct Case {
    std::string name;
    std::vector<IoResult> reads;
    size_t count;
    std::string error;  // "": none
  };
  const std::vector<Case> cases = {
      {"in pieces", {{3, {}}, {4, {}}, {3, {}}}, 10, ""},
      {"at once", {{10, {}}}, 10, ""},
      {"ended before the first byte", {{0, Eof()}}, 0, "EOF"},
      {"ended inside", {{4, {}}, {0, Eof()}}, 4, "unexpected EOF"},
      {"failed inside", {{4, {}}, {0, base::Errorf("read: reset")}}, 4, "read: reset"},
      {"failed right after the whole block", {{4, {}}, {6, base::Errorf("read: reset")}}, 10, ""},
  };
  for (const Case& c : cases) {
    ScriptedConn conn(c.reads);
    std::string buf(10, '\0');
    const IoResult got = ReadFull(conn, buf.data(), buf.size());
    EXPECT_EQ(got.count, c.count) << "input: " << c.name;
    EXPECT_EQ(got.status.ok() ? "" : got.status.message(), c.error) << "input: " << c.name;
    // The buffer starts as zero bytes, so the first one that is not 'x' sits at the count: index 4
    // when the stream stopped after 4 bytes, none when all 10 arrived.
    EXPECT_EQ(buf.find_first_not_of('x'), c.count == 10 ? std::string::npos : c.count) << "input: " << c.name;
  }
}

}  // namespace
}  // namespace netutil
