/*
 * Checks the capacity count of LimitedWriter with an in-memory sink and with one that fails
 * halfway, and the exact text by which refusals are recognised.
 */
#include "limitedwriter/limited_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace limitedwriter {
namespace {

TEST(LimitedWriterTest, RefusesWholeWritesThatDoNotFit) {
  struct Step {
    std::string data;
    size_t want_count;
    bool want_refused;
    int64_t want_rest;
  };
  // The steps share one writer, so their order matters: the refused 11 bytes must leave all 10 for
  // the next step, which uses them up.
  const std::vector<Step> steps = {
      {"hello world", 0, true, 10},  // 11 bytes into 10: nothing is written
      {"0123456789", 10, false, 0},  // the writer stayed usable
      {"x", 0, true, 0},
      {"", 0, false, 0},  // an empty write always fits
  };
  StringWriter sink;
  LimitedWriter w(&sink, 10);
  for (const auto& s : steps) {
    const WriteResult r = w.Write(s.data.data(), s.data.size());
    EXPECT_EQ(r.count, s.want_count) << "input: " << s.data;
    EXPECT_EQ(IsOutOfCapacity(r.status), s.want_refused) << "input: " << s.data;
    EXPECT_EQ(r.status.ok(), !s.want_refused) << "input: " << s.data;
    EXPECT_EQ(w.Rest(), s.want_rest) << "input: " << s.data;
  }
  EXPECT_EQ(sink.str(), "0123456789");
}

TEST(LimitedWriterTest, ErrorTextEndsWithABlank) {
  EXPECT_EQ(ErrOutOfCapacity().message(), "LimitedWriter: out of capacity ");
  EXPECT_FALSE(IsOutOfCapacity(base::Status()));
  // The same words without the final blank are a different error, since the whole message is
  // compared.
  EXPECT_FALSE(IsOutOfCapacity(base::Errorf("LimitedWriter: out of capacity")));
}

// Writes half of what it is given, then fails.
class HalfWriter final : public Writer {
 public:
  WriteResult Write(const char*, size_t size) override { return {size / 2, base::Errorf("disk full")}; }
};

TEST(LimitedWriterTest, CountsWhatTheSinkReportsAndPassesItsError) {
  HalfWriter sink;
  LimitedWriter w(&sink, 100);
  // The sink takes 8 / 2 = 4 bytes and fails; 100 - 4 = 96 remain, and its error comes through
  // unchanged.
  const WriteResult r = w.Write("abcdefgh", 8);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.status.message(), "disk full");
  EXPECT_FALSE(IsOutOfCapacity(r.status));
  EXPECT_EQ(w.Rest(), 96);
}

}  // namespace
}  // namespace limitedwriter
