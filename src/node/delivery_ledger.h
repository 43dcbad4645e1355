// The UDP sink's tally of what each sender delivered, and when to tell it
// so: at most one report per sender every `report_every`, and only once the
// sender has sent at least a report's worth of payload since the last one,
// so that a forged source address can never draw more bytes out of the node
// than were sent to it. The tally is bounded: senders silent for
// `forget_after` are forgotten within a tenth of that again, and beyond
// `senders` a new one gets no reports. Used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/delivery.h"

namespace node {

class DeliveryLedger {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Limits {
    size_t senders = 4096;
    std::chrono::nanoseconds report_every = std::chrono::milliseconds(100);
    std::chrono::nanoseconds forget_after = std::chrono::seconds(10);
  };

  explicit DeliveryLedger(Limits limits) : limits_(limits) {}

  // Counts `datagram` from `sender` (its address, as bytes) at `now`; the
  // report to send back now, if one is due.
  std::optional<protocol::DeliveryReport> Count(std::string_view sender, std::span<const char> datagram,
                                                TimePoint now);
  size_t Senders() const { return tallies_.size(); }

 private:
  struct Tally {
    protocol::DeliveryReport report;
    TimePoint first;
    TimePoint last;
    TimePoint reported;
    size_t unreported = 0;  // payload bytes since the last report
  };

  // The sender's tally, or null when there is no room for a new one.
  Tally* find(std::string_view sender, TimePoint now);
  void forgetSilent(TimePoint now);

  // Found by a view of the address: no allocation per datagram.
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view address) const { return std::hash<std::string_view>{}(address); }
  };

  const Limits limits_;
  std::unordered_map<std::string, Tally, AddressHash, std::equal_to<>> tallies_;
  TimePoint swept_{};
};

}  // namespace node
