/*
 * Checks the byte format of reports and sequence numbers without any socket. Reports are encoded
 * and decoded again, then damaged in size, magic or version to see them refused; sequence numbers
 * are checked both for byte order and for the shortest datagram that can carry one.
 */
#include "protocol/delivery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(DeliveryTest, ReportsTravelWhole) {
  // Four of the figures need more than 32 bits, so a field cut to 32 bits on the way would show.
  const DeliveryReport sent{.seq = 7,
                            .datagrams = 123456789012,
                            .bytes = uint64_t{1} << 62,
                            .expected = 123456789099,
                            .span_ns = 9876543210};
  const std::array<char, kReportSize> wire = EncodeReport(sent);
  const std::optional<DeliveryReport> got = DecodeReport(wire);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->seq, sent.seq);
  EXPECT_EQ(got->datagrams, sent.datagrams);
  EXPECT_EQ(got->bytes, sent.bytes);
  EXPECT_EQ(got->expected, sent.expected);
  EXPECT_EQ(got->span_ns, sent.span_ns);
}

// Block data and anything else a peer may send is no report.
TEST(DeliveryTest, OnlyAWholeReportIsOne) {
  const std::array<char, kReportSize> wire = EncodeReport({.seq = 1});
  const std::string report(wire.begin(), wire.end());
  struct Case {
    std::string name;
    std::string datagram;
  };
  // The report with an extra byte still begins with 48 valid ones, so only the exact size check
  // refuses it; the zeros have the right size and fail on the magic.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"zeros of a report's size", std::string(kReportSize, '\0')},
      {"one byte short", report.substr(0, kReportSize - 1)},
      {"one byte long", report + "x"},
      {"another version", [&] {
         // Byte 7 is the last of the magic and holds the version, 1 in a real report.
         std::string other = report;
         other[7] = 2;
         return other;
       }()},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeReport(c.datagram).has_value()) << c.name;
}

TEST(DeliveryTest, ADatagramStartsWithItsSequenceNumber) {
  std::string datagram(1472, '\0');
  EncodeSeq(0x0102030405060708, datagram.data());
  // The most significant byte comes first.
  EXPECT_EQ(datagram.substr(0, 3), "\x01\x02\x03");
  EXPECT_EQ(DecodeSeq(datagram), 0x0102030405060708u);
  EXPECT_EQ(DecodeSeq(datagram.substr(0, kSeqSize)), 0x0102030405060708u);
  EXPECT_FALSE(DecodeSeq(datagram.substr(0, kSeqSize - 1)).has_value());
}

}  // namespace
}  // namespace protocol
