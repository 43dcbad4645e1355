/*
 * Turns sequence numbers and delivery reports into fixed-size big-endian bytes and back. Both
 * directions share one pair of 8-byte helpers, and a report is the magic followed by five figures,
 * 8 + 5 * 8 = 48 bytes, read back in the order they were written.
 */
#include "protocol/delivery.h"

#include <algorithm>

namespace protocol {
namespace {

// "sdr" and the format's version.
constexpr std::array<char, 8> kReportMagic = {'s', 'd', 'r', 0, 0, 0, 0, 1};

void put(uint64_t v, char* out) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}

uint64_t get(const char* in) {
  uint64_t v = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended where char is signed, setting
  // all the higher bits of v.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace

void EncodeSeq(uint64_t seq, char* out) { put(seq, out); }

std::optional<uint64_t> DecodeSeq(std::span<const char> datagram) {
  if (datagram.size() < kSeqSize) return std::nullopt;
  return get(datagram.data());
}

std::array<char, kReportSize> EncodeReport(const DeliveryReport& report) {
  std::array<char, kReportSize> out{};
  std::copy(kReportMagic.begin(), kReportMagic.end(), out.begin());
  char* at = out.data() + kReportMagic.size();
  for (const uint64_t v : {report.seq, report.datagrams, report.bytes, report.expected, report.span_ns}) {
    put(v, at);
    at += 8;
  }
  return out;
}

std::optional<DeliveryReport> DecodeReport(std::span<const char> datagram) {
  // The size is compared first, so the magic check never reads past the end of a short datagram.
  if (datagram.size() != kReportSize || !std::equal(kReportMagic.begin(), kReportMagic.end(), datagram.begin())) {
    return std::nullopt;
  }
  const char* at = datagram.data() + kReportMagic.size();
  return DeliveryReport{get(at), get(at + 8), get(at + 16), get(at + 24), get(at + 32)};
}

}  // namespace protocol
