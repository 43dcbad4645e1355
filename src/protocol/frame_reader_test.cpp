/*
 * Feeds a FrameReader through a socket pair, first with frames cut in two, then with streams that
 * end early or carry a bad header. The first test calls the same reader twice to see it resume;
 * the second needs one call per case, as the bytes are written and the peer closed before the
 * read.
 */
#include "protocol/frame_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/socket_pair.h"

namespace protocol {
namespace {

std::string EncodedHeader(uint16_t type, uint32_t length) {
  std::string header(kHeaderSize, '\0');
  EncodeHeader(type, length, reinterpret_cast<unsigned char*>(header.data()));
  return header;
}

TEST(FrameReaderTest, TakesAFrameInWhateverPiecesItArrives) {
  const std::string payload(3000, 'p');
  const std::string frame = EncodedHeader(kAuthType, payload.size()) + payload;
  // With an 8-byte header and 3000 bytes of payload, the cuts fall inside the header at 1 and 5,
  // between header and payload at 8, and inside the payload at 2000 and 3007.
  for (const size_t cut : {size_t{1}, size_t{5}, kHeaderSize, size_t{2000}, frame.size() - 1}) {
    testing_util::SocketPair pair = testing_util::NewSocketPair();
    FrameReader reader(kMaxAuthPayload);
    bool again = false;
    ASSERT_TRUE(pair.peer->Write(frame.data(), cut).status.ok());
    ASSERT_TRUE(reader.ReadFrom(*pair.served, again).ok()) << "input: " << cut;
    // OK with `again` set means the first piece was taken and the frame is still open.
    EXPECT_TRUE(again) << "input: " << cut;
    ASSERT_TRUE(pair.peer->Write(frame.data() + cut, frame.size() - cut).status.ok());
    ASSERT_TRUE(reader.ReadFrom(*pair.served, again).ok()) << "input: " << cut;
    EXPECT_FALSE(again) << "input: " << cut;
    EXPECT_EQ(reader.header().type, kAuthType);
    EXPECT_EQ(reader.payload(), payload) << "input: " << cut;
  }
}

TEST(FrameReaderTest, FailsAsReadPacketDoes) {
  struct Case {
    std::string name;
    std::string bytes;  // then the stream ends
    std::string error;
  };
  // Only the empty stream gives a plain EOF; once a byte has come, the end is unexpected. The last
  // case reads 'G' and 'E', 0x47 and 0x45, as the magic 0x4745, which is 18245.
  const std::vector<Case> cases = {
      {"nothing", "", "EOF"},
      {"half a header", EncodedHeader(kAuthType, 10).substr(0, 4), "unexpected EOF"},
      {"a header alone", EncodedHeader(kAuthType, 10), "unexpected EOF"},
      {"half a payload", EncodedHeader(kAuthType, 10) + "12345", "unexpected EOF"},
      {"above the limit", EncodedHeader(kAuthType, kMaxAuthPayload + 1),
       "frame length 4097 exceeds the limit of 4096 bytes"},
      {"wrong magic", "GET / HTTP/1.1\r\n", "invaild header: magic numer is 18245"},
  };
  for (const Case& c : cases) {
    testing_util::SocketPair pair = testing_util::NewSocketPair();
    ASSERT_TRUE(pair.peer->Write(c.bytes.data(), c.bytes.size()).status.ok());
    (void)pair.peer->Close();
    FrameReader reader(kMaxAuthPayload);
    bool again = false;
    EXPECT_EQ(reader.ReadFrom(*pair.served, again).message(), c.error) << "input: " << c.name;
    // An ended stream or a bad header is a final error, not a reason to wait.
    EXPECT_FALSE(again) << "input: " << c.name;
  }
}

}  // namespace
}  // namespace protocol
