// What travels with an upload over UDP so that the node can say what
// arrived: each datagram starts with its sequence number on the socket, and
// the node answers each sender with small delivery reports. All figures are
// big-endian. Free functions without state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace protocol {

// The sequence number at the head of every upload datagram.
inline constexpr size_t kSeqSize = 8;
void EncodeSeq(uint64_t seq, char* out);
// The sequence number of a datagram, or none when it is too short to carry one.
std::optional<uint64_t> DecodeSeq(std::span<const char> datagram);

// What the node received from one sender, since that sender's first
// datagram it counted.
struct DeliveryReport {
  uint64_t seq = 0;        // of the report: a later report has a higher one
  uint64_t datagrams = 0;  // received
  uint64_t bytes = 0;      // of their payloads
  uint64_t expected = 0;   // the highest sequence number received, plus one
  uint64_t span_ns = 0;    // from the first datagram counted to the last, by the node's clock
};

inline constexpr size_t kReportSize = 48;
std::array<char, kReportSize> EncodeReport(const DeliveryReport& report);
// The report a datagram carries, or none when it is not one.
std::optional<DeliveryReport> DecodeReport(std::span<const char> datagram);

}  // namespace protocol
