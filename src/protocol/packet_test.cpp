/*
 * Runs WritePacket and ReadPacket against each other and against hand-made bytes over a real
 * connection. The fixture holds both ends; reads go through a helper thread with a time limit, so
 * a reader that waits too long fails its test. The tests cover round trips up to the largest
 * payload, the exact bytes sent, the error for each kind of bad or cut stream, and several frames
 * in a row.
 */
#include "protocol/packet.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/socket_pair.h"
#include "testing_util/wait.h"

namespace protocol {
namespace {

// Both ends of one loopback TCP connection.
class PacketTest : public ::testing::Test {
 protected:
  // Also called by ReadErrors for each case; assigning the new ends drops the previous pair.
  void SetUp() override {
    auto pair = testing_util::NewLoopbackPair();
    ASSERT_TRUE(pair.ok()) << pair.message();
    client_ = std::move(pair->served);
    server_ = std::move(pair->peer);
  }

  // ReadPacket on the client, cut off by closing the connection when it is
  // still blocked after 5 s (so a reader that waits for bytes that never
  // come fails instead of hanging).
  base::Result<Packet> ReadOrGiveUp(uint32_t max_payload = kMaxPayload) {
    std::optional<base::Result<Packet>> got;
    // Atomic because this thread polls it while the reader sets it.
    std::atomic<bool> done = false;
    std::thread reader([&] {
      got.emplace(ReadPacket(*client_, max_payload));
      done = true;
    });
    // The close makes the blocked read return, without which the join below would hang.
    if (!testing_util::WaitUntil([&] { return done.load(); }, std::chrono::seconds(5))) (void)client_->Close();
    // The result may be read only after the join, also when the wait was cut off.
    reader.join();
    return *got;
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void SendRaw(const std::string& bytes) { ASSERT_TRUE(server_->Write(bytes.data(), bytes.size()).status.ok()); }

  std::unique_ptr<netutil::SocketConn> client_;
  std::unique_ptr<netutil::SocketConn> server_;
};

// Spells out the header byte by byte instead of calling EncodeHeader, so that a mistake there is
// not repeated in the expected input.
std::string Header(uint16_t type, uint32_t length) {
  return {0x12,
          0x34,
          static_cast<char>(type >> 8),
          static_cast<char>(type),
          static_cast<char>(length >> 24),
          static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST_F(PacketTest, RoundTrip) {
  struct Case {
    uint16_t type;
    size_t length;
  };
  // An empty payload, sizes within the first 64 KiB chunk, sizes that make the buffer grow, and
  // the limit itself, which is still allowed. The type 0xabcd has no constant, as ReadPacket
  // passes on any type.
  const std::vector<Case> cases = {
      {kDataType, 0},  {kAuthType, 5},       {kDataType, 1000},
      {0xabcd, 32000}, {kDataType, 3 << 20}, {kDataType, kMaxPayload},
  };
  for (const Case& c : cases) {
    std::string payload(c.length, '\0');
    // Neighbouring bytes differ and the start depends on the type, so lost or misplaced bytes are
    // likely to show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + c.type);
    netutil::IoResult written;
    // Written from a second thread, because the large payloads do not fit the socket's buffers and
    // the write would block until someone reads.
    std::thread writer([&] { written = WritePacket(c.type, payload.data(), payload.size(), *server_); });
    const base::Result<Packet> got = ReadOrGiveUp();
    // Joined before the first ASSERT: returning with a joinable thread would end the whole
    // program, and `written` belongs to the writer until then.
    writer.join();
    ASSERT_TRUE(written.status.ok()) << "input: " << c.type << "/" << c.length << ": " << written.status.message();
    EXPECT_EQ(written.count, c.length + kHeaderSize) << "input: " << c.type << "/" << c.length;
    ASSERT_TRUE(got.ok()) << "input: " << c.type << "/" << c.length << ": " << got.message();
    EXPECT_EQ(got->type, c.type) << "input: " << c.type << "/" << c.length;
    // Compared inside EXPECT_TRUE, so a mismatch does not print payloads of up to 64 MiB.
    EXPECT_TRUE(std::string(got->payload.begin(), got->payload.end()) == payload)
        << "input: " << c.type << "/" << c.length;
  }
}

TEST_F(PacketTest, BytesOnTheWire) {
  const netutil::IoResult written = WritePacket(kAuthType, "{\"a\":1}", 7, *client_);
  ASSERT_TRUE(written.status.ok()) << written.status.message();
  // 8 bytes of header and 7 of payload.
  EXPECT_EQ(written.count, 15u);
  char wire[15];
  ASSERT_TRUE(netutil::ReadFull(*server_, wire, sizeof(wire)).status.ok());
  // The length is given because the literal contains zero bytes, at which the string would
  // otherwise end.
  EXPECT_EQ(std::string(wire, sizeof(wire)), std::string("\x12\x34\x00\x01\x00\x00\x00\x07{\"a\":1}", 15));
}

TEST_F(PacketTest, ReadErrors) {
  struct Case {
    std::string name;
    std::string sent;
    bool then_close;
    std::string want_error;
    bool want_invalid_header;
    uint32_t max_payload = kMaxPayload;
  };
  // The magic in an error is the first two bytes as a number: 'H' and 'T' are 0x4854, or 18516.
  // The length 0x02010201 is about 32 MiB and passes the limit, so those cases fail on the missing
  // bytes; the one with 64 KiB ends exactly where the first chunk is full.
  const std::vector<Case> cases = {
      {"web server", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "invaild header: magic numer is 18516", true},
      {"wrong magic only", "\x12\x35" + Header(0, 0).substr(2), false, "invaild header: magic numer is 4661", true},
      {"nothing", "", true, "EOF", false},
      {"short header", Header(0, 16).substr(0, 5), true, "unexpected EOF", false},
      {"short payload", Header(0, 16) + "abcd", true, "unexpected EOF", false},
      // Found by fuzzing: nothing near the declared size is held for it.
      {"short payload of a large frame", Header(0, 0x02010201) + "abcd", true, "unexpected EOF", false},
      {"large frame cut where its buffer grows", Header(0, 0x02010201) + std::string(64 << 10, 'x'), true,
       "unexpected EOF", false},
      {"4 GiB frame", Header(0, 0xffffffff), false, "frame length 4294967295 exceeds the limit of 67108864 bytes",
       false},
      {"just over the limit", Header(1, kMaxPayload + 1), false,
       "frame length 67108865 exceeds the limit of 67108864 bytes", false},
      {"auth frame above its own limit", Header(kAuthType, kMaxAuthPayload + 1), false,
       "frame length 4097 exceeds the limit of 4096 bytes", false, kMaxAuthPayload},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh connection for each case
    SendRaw(c.sent);
    // Where the peer stays open, the error has to come from the header alone; a reader that waited
    // for more would be cut off after 5 s and fail with another message.
    if (c.then_close) {
      ASSERT_TRUE(server_->Close().ok());
    }
    const base::Result<Packet> got = ReadOrGiveUp(c.max_payload);
    EXPECT_EQ(got.status().message(), c.want_error) << "input: " << c.name;
    EXPECT_EQ(IsInvalidHeader(got.status()), c.want_invalid_header) << "input: " << c.name;
  }
}

TEST_F(PacketTest, FramesFollowEachOtherOnOneStream) {
  const std::vector<std::string> payloads = {"first", "", "third"};
  // All three frames are sent before the first read and are small enough to wait in the socket's
  // buffers. A read that took a byte too many or too few would spoil the magic of the next frame,
  // also after the empty one, which is only a header.
  for (const std::string& p : payloads) ASSERT_TRUE(WritePacket(kDataType, p.data(), p.size(), *server_).status.ok());
  for (const std::string& p : payloads) {
    const base::Result<Packet> got = ReadOrGiveUp();
    ASSERT_TRUE(got.ok()) << "input: " << p << ": " << got.message();
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), p) << "input: " << p;
  }
}

}  // namespace
}  // namespace protocol
