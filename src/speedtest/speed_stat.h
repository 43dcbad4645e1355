// Plain copies of one connection's counters and the rates computed between
// two such copies. Value types: copy freely, no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace speedtest {

// A snapshot of one client's counters; the live counters are atomics held
// by the client, this is what progress tasks read.
struct SpeedStat {
  int64_t SendByte = 0;
  int64_t SendRetranPackage = 0;
  int64_t SendCount = 0;
  int64_t SendFailedByte = 0;
  int64_t SendFailedCount = 0;
  int64_t RecvByte = 0;
  int64_t RecvCount = 0;
  int64_t RecvFailedByte = 0;
  int64_t RecvFailedCount = 0;
  int64_t ConnectFailedCount = 0;
  int64_t StartAtTs = 0;
  int64_t EndAtTs = 0;
  int64_t StatAtTs = 0;
  std::string ID;
  int64_t Connected = 0;
  // How long the client ran from StartAtTs to EndAtTs, or to this copy, by
  // the monotonic clock: the Unix-second stamps are too coarse to divide by.
  // 0 when unknown; not part of any record.
  int64_t RunNs = 0;
  // What the peer reported as arrived of an upload over UDP: bytes and
  // datagrams, the datagrams sent meanwhile, and the peer's time they
  // arrived over. All 0 when the peer reports nothing.
  int64_t DeliveredByte = 0;
  int64_t DeliveredCount = 0;
  int64_t ReportedSendCount = 0;
  int64_t DeliveredNs = 0;
};

// The share of `sent` datagrams that did not arrive, `delivered` of them
// having arrived; 0 when none was reported sent.
inline double DatagramLoss(int64_t delivered, int64_t sent) {
  return sent > 0 ? 1 - static_cast<double>(delivered) / static_cast<double>(sent) : 0;
}

// The rate that arrived, in bits per second, summed over the connections,
// each over the peer's time for its reports; 0 when none reported.
template <typename Stats>
double DeliveredBitps(const Stats& stats) {
  double sum = 0;
  for (const SpeedStat& s : stats) {
    if (s.DeliveredNs > 0) sum += static_cast<double>(s.DeliveredByte) * 8e9 / static_cast<double>(s.DeliveredNs);
  }
  return sum;
}

// Rates of one connection over one interval: bits per second, operations
// per second and milliseconds per operation, for each direction.
struct SpeedStatResult {
  double SendBitps = 0;
  double Sendps = 0;
  double Sendwait = 0;
  double RecvBitps = 0;
  double Recvps = 0;
  double Recvwait = 0;
  int64_t Interval = 0;
  // Over the peer's reports: the rate that arrived, and the datagrams that
  // arrived and were sent meanwhile.
  double DeliveredBitps = 0;
  int64_t Delivered = 0;
  int64_t ReportedSent = 0;
};

}  // namespace speedtest
