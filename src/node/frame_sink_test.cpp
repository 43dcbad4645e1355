/*
 * Builds frames by hand and feeds them to a FrameSink, checking the frame count and the errors.
 * Header lays out the eight header bytes, Frame adds a zeroed payload, and FeedInPieces cuts the
 * stream and stops at the first failure. Each case takes a fresh sink, since a sink carries its
 * position and its failure from one Feed to the next.
 */
#include "node/frame_sink.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace node {
namespace {

std::string Header(uint16_t magic, uint16_t type, uint32_t length) {
  const unsigned char bytes[] = {
      static_cast<unsigned char>(magic >> 8),   static_cast<unsigned char>(magic),
      static_cast<unsigned char>(type >> 8),    static_cast<unsigned char>(type),
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8),  static_cast<unsigned char>(length)};
  // The length is passed because headers hold zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

std::string Frame(uint16_t type, uint32_t length) {
  return Header(protocol::kMagic, type, length) + std::string(length, '\0');
}

// Feeds `stream` in pieces of `piece` bytes; the first failure, if any.
base::Status FeedInPieces(FrameSink& sink, const std::string& stream, size_t piece) {
  for (size_t at = 0; at < stream.size(); at += piece) {
    // The last piece may be short: 10 bytes in pieces of 4 go as 4, 4 and 2.
    const size_t len = std::min(piece, stream.size() - at);
    if (base::Status s = sink.Feed(stream.data() + at, len); !s.ok()) return s;
  }
  return {};
}

TEST(FrameSinkTest, CountsFramesHoweverTheStreamIsCut) {
  // Data, an empty authentication frame, an unknown type and a payload
  // longer than one read of the node.
  const std::string stream = Frame(0, 32000) + Frame(1, 0) + Frame(7, 5) + Frame(0, 300000);
  // Pieces of 1 and 3 split the 8-byte headers, 8 ends right after the first header, and 9 takes
  // one payload byte along with it.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{4096}, stream.size()}) {
    FrameSink sink;
    ASSERT_TRUE(FeedInPieces(sink, stream, piece).ok()) << "piece: " << piece;
    EXPECT_EQ(sink.frames(), 4u) << "piece: " << piece;
  }
}

TEST(FrameSinkTest, CountsOnlyCompleteFrames) {
  FrameSink sink;
  // The second header declares exactly the limit, which is accepted, but only 3 payload bytes
  // follow, so that frame stays uncounted.
  const std::string stream = Frame(0, 10) + Header(protocol::kMagic, 0, protocol::kMaxPayload) + "abc";
  ASSERT_TRUE(sink.Feed(stream.data(), stream.size()).ok());
  EXPECT_EQ(sink.frames(), 1u);
}

TEST(FrameSinkTest, RefusesHeadersItCannotFollow) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  // The magic is read high byte first: "HT" is 0x4854, or 18516, and 0x1235 is 4661.
  const std::vector<Case> cases = {
      {"web answer", "HTTP/1.1 200 OK\r\n", "invaild header: magic numer is 18516"},
      {"wrong magic after a frame", Frame(0, 3) + Header(0x1235, 0, 0), "invaild header: magic numer is 4661"},
      {"payload above the limit", Header(protocol::kMagic, 0, protocol::kMaxPayload + 1), "exceeds the limit"},
  };
  for (const Case& c : cases) {
    FrameSink sink;
    const base::Status s = FeedInPieces(sink, c.stream, 1);
    ASSERT_FALSE(s.ok()) << "input: " << c.name;
    EXPECT_NE(s.message().find(c.error), std::string::npos) << "input: " << c.name << " got: " << s.message();
    // The stream has lost its framing: nothing after the failure is taken.
    const std::string more = Frame(0, 1);
    EXPECT_FALSE(sink.Feed(more.data(), more.size()).ok()) << "input: " << c.name;
  }
}

}  // namespace
}  // namespace node
