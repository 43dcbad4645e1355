/*
 * Count finds or creates the sender's tally, adds the datagram and returns a copy of the running
 * totals when a report is due. The totals run from the sender's first datagram, while reported and
 * unreported start again with each report. Silent senders are swept inside find before the lookup,
 * so the pointer it returns stays valid for the rest of Count.
 */
#include "node/delivery_ledger.h"

#include <algorithm>

namespace node {

std::optional<protocol::DeliveryReport> DeliveryLedger::Count(std::string_view sender, std::span<const char> datagram,
                                                              TimePoint now) {
  Tally* tally = find(sender, now);
  if (tally == nullptr) return std::nullopt;
  protocol::DeliveryReport& r = tally->report;
  ++r.datagrams;
  r.bytes += datagram.size();
  // Numbers count from 0, so a highest number of 10 means 11 datagrams expected; max keeps a late,
  // lower one from reducing it.
  if (const std::optional<uint64_t> seq = protocol::DecodeSeq(datagram)) r.expected = std::max(r.expected, *seq + 1);
  tally->last = now;
  tally->unreported += datagram.size();
  r.span_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - tally->first).count());
  if (now - tally->reported < limits_.report_every || tally->unreported < protocol::kReportSize) return std::nullopt;
  tally->reported = now;
  tally->unreported = 0;
  ++r.seq;
  return r;
}

DeliveryLedger::Tally* DeliveryLedger::find(std::string_view sender, TimePoint now) {
  // A sweep walks every tally: a flood of new senders must not make it
  // one per datagram.
  if (now - swept_ >= limits_.forget_after / 10) forgetSilent(now);
  const auto it = tallies_.find(sender);
  if (it != tallies_.end()) return &it->second;
  if (tallies_.size() >= limits_.senders) return nullptr;
  Tally& fresh = tallies_.emplace(std::string(sender), Tally{}).first->second;
  // Setting reported makes the first report wait a full period too.
  fresh.first = fresh.last = fresh.reported = now;
  return &fresh;
}

void DeliveryLedger::forgetSilent(TimePoint now) {
  swept_ = now;
  std::erase_if(tallies_, [&](const auto& entry) { return now - entry.second.last >= limits_.forget_after; });
}

}  // namespace node
