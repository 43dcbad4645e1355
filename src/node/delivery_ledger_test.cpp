#include "node/delivery_ledger.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace node {
namespace {

using namespace std::chrono_literals;
using TimePoint = DeliveryLedger::TimePoint;

const TimePoint kStart{1000s};

// A datagram of `size` bytes headed by sequence number `seq`.
std::string Datagram(uint64_t seq, size_t size) {
  std::string d(size, '\0');
  if (size >= protocol::kSeqSize) protocol::EncodeSeq(seq, d.data());
  return d;
}

TEST(DeliveryLedgerTest, ReportsWhatArrivedAtMostEveryPeriod) {
  DeliveryLedger ledger({});
  std::vector<protocol::DeliveryReport> reports;
  // Datagrams 0 to 29 every 10 ms, all but 5 and 6 arriving.
  for (uint64_t seq = 0; seq < 30; ++seq) {
    if (seq == 5 || seq == 6) continue;
    const auto report = ledger.Count("a", Datagram(seq, 1000), kStart + seq * 10ms);
    if (report) reports.push_back(*report);
  }
  ASSERT_EQ(reports.size(), 2u);
  // At 100 ms: datagrams 0 to 10 but two.
  EXPECT_EQ(reports[0].seq, 1u);
  EXPECT_EQ(reports[0].datagrams, 9u);
  EXPECT_EQ(reports[0].bytes, 9000u);
  EXPECT_EQ(reports[0].expected, 11u);
  EXPECT_EQ(reports[0].span_ns, 100000000u);
  EXPECT_EQ(reports[1].seq, 2u);
  EXPECT_EQ(reports[1].datagrams, 19u);
  EXPECT_EQ(reports[1].expected, 21u);
  EXPECT_EQ(reports[1].span_ns, 200000000u);
}

// A sender is told no more bytes than it sent, so a forged source address
// cannot use the node to send another host more than it was sent.
TEST(DeliveryLedgerTest, NeverAnswersWithMoreThanItWasSent) {
  struct Case {
    std::string name;
    size_t size;  // of every datagram
    std::chrono::milliseconds every;
  };
  const std::vector<Case> cases = {
      {"empty datagrams", 0, 10ms},
      {"small datagrams, many a period", 7, 10ms},
      {"one datagram a period, a byte smaller than a report", protocol::kReportSize - 1, 100ms},
  };
  for (const Case& c : cases) {
    DeliveryLedger ledger({});
    size_t sent = 0;
    size_t answered = 0;
    for (int i = 0; i < 100; ++i) {
      sent += c.size;
      if (ledger.Count("a", Datagram(i, c.size), kStart + i * c.every)) answered += protocol::kReportSize;
    }
    EXPECT_LE(answered, sent) << c.name;
    EXPECT_EQ(answered > 0, sent > 0) << c.name;
  }
}

TEST(DeliveryLedgerTest, KeepsEverySenderApart) {
  DeliveryLedger ledger({});
  for (int i = 0; i <= 10; ++i) {
    const auto at = kStart + i * 10ms;
    const auto a = ledger.Count("a", Datagram(i, 1000), at);
    const auto b = ledger.Count("b", Datagram(100 + i, 500), at);
    EXPECT_EQ(a.has_value(), i == 10);
    EXPECT_EQ(b.has_value(), i == 10);
    if (i == 10) {
      EXPECT_EQ(a->bytes, 11000u);
      EXPECT_EQ(b->bytes, 5500u);
      EXPECT_EQ(b->expected, 111u);
    }
  }
}

// The tally is bounded: a full ledger reports to no new sender until
// silent ones are forgotten.
TEST(DeliveryLedgerTest, ForgetsSilentSendersAndHoldsNoMoreThanItsLimit) {
  DeliveryLedger ledger({.senders = 2, .report_every = 100ms, .forget_after = 10s});
  const auto report_due = [&](const std::string& sender, TimePoint at) {
    (void)ledger.Count(sender, Datagram(0, 1000), at);
    return ledger.Count(sender, Datagram(1, 1000), at + 100ms).has_value();
  };
  EXPECT_TRUE(report_due("a", kStart));
  EXPECT_TRUE(report_due("b", kStart));
  EXPECT_FALSE(report_due("c", kStart + 1s)) << "no room";
  EXPECT_EQ(ledger.Senders(), 2u);
  EXPECT_TRUE(report_due("a", kStart + 9s));
  // "b" fell silent more than 10 s ago; "a" did not.
  EXPECT_TRUE(report_due("c", kStart + 12s));
  EXPECT_EQ(ledger.Senders(), 2u);
  EXPECT_TRUE(report_due("a", kStart + 12s)) << "still known";
}

}  // namespace
}  // namespace node
