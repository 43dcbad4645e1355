/*
 * Builds the text block for one reporting interval of a speed test and records the interval's
 * rates with the tester. Each connection's counters go through the statistics object, which turns
 * them into rates; the rates of connected connections are summed, and the interface's byte counts
 * are converted to bits per second beside them. The direction chooses which figures are printed,
 * while both directions are summed and recorded. Quiet mode drops the text but not the
 * bookkeeping.
 */
#include "speedstat/line_rates.h"

#include <cstdint>

#include "base/status.h"

namespace speedstat {
namespace {

std::string connLine(const speedtest::SpeedStat& stat, const speedtest::SpeedStatResult& rate, Direction dir) {
  // The flag picks the send or the receive side for each figure below, so one format serves both
  // directions.
  const bool send = dir == Direction::kSend;
  return base::Sprintf("%2s: conned=%s bps=%.2fMb/s iops=%.2f/s wait=%.2fms io=%.2fMiB(%ld)\n", stat.ID.c_str(),
                       stat.Connected == 1 ? "true" : "false", (send ? rate.SendBitps : rate.RecvBitps) / 1000000,
                       send ? rate.Sendps : rate.Recvps, send ? rate.Sendwait : rate.Recvwait,
                       static_cast<double>(send ? stat.SendByte : stat.RecvByte) / 1000000,
                       send ? stat.SendCount : stat.RecvCount);
}

// What the node reported as arrived, for a line that hears reports.
std::string deliveredPart(const speedtest::SpeedStatResult& sums, bool heard) {
  if (!heard) return "";
  // The loss is worked out from the summed counts, so a connection with more datagrams weighs more
  // than it would in an average of per-connection losses.
  return base::Sprintf(" deliveredBps=%.2fMb/s datagramLoss=%.2f%%", sums.DeliveredBitps / 1000000,
                       speedtest::DatagramLoss(sums.Delivered, sums.ReportedSent) * 100);
}

// `sums` holds the summed rates of the `connected` connections.
std::string sumLine(const std::string& nic, int64_t connected, const speedtest::SpeedStatResult& sums, bool heard,
                    double nicSendBitps, double nicRecvBitps, Direction dir) {
  // Only the upload line carries the interface name and the delivered part; a download block has
  // already named its interface in its first line.
  if (dir == Direction::kSend) {
    return base::Sprintf("SUM(%s): conned=%ld bps=%.2fMb/s iops=%.2f/s nicSendBps=%.2fMb/s nicRcevBps=%.2fMb/s%s\n",
                         nic.c_str(), connected, sums.SendBitps / 1000000, sums.Sendps, nicSendBitps / 1000000,
                         nicRecvBitps / 1000000, deliveredPart(sums, heard).c_str());
  }
  return base::Sprintf("SUM: conned=%ld bps=%.2fMb/s iops=%.2f/s nicSend=%.2fMb/s nicRecv=%.2fMb/s\n", connected,
                       sums.RecvBitps / 1000000, sums.Recvps, nicSendBitps / 1000000, nicRecvBitps / 1000000);
}

}  // namespace

std::string RateInterval(speedtest::SpeedTester& tester, SpeedStatistics& statistics, Direction dir, double seconds,
                         bool quiet) {
  const auto [nicSent, nicRecv] = tester.GetInterValNicByte();
  std::string block;
  // A download block names its line first: one runner prints all lines.
  if (!quiet && dir == Direction::kRecv) block += "--Curnic-- " + tester.GetNic() + "\n";
  int64_t connected = 0;
  speedtest::SpeedStatResult sums;
  bool heard = false;  // the node reports what arrived
  for (const speedtest::SpeedStat& stat : tester.Stats()) {
    // Set before the status check, so a report counts even from a connection whose rates are not
    // available this time.
    heard = heard || stat.ReportedSendCount > 0;
    // Called in quiet mode too, because the sums recorded below depend on it.
    const auto [rate, status] = statistics.Stat(stat.ID, stat);
    // A connection without a rate gets no line and adds nothing to the sums or the connected
    // count.
    if (!status.ok()) continue;
    if (!quiet) block += connLine(stat, rate, dir);
    // A connection that is down still has its line printed above, but stays out of the totals.
    if (stat.Connected != 1) continue;
    ++connected;
    sums.SendBitps += rate.SendBitps;
    sums.RecvBitps += rate.RecvBitps;
    sums.Sendps += rate.Sendps;
    sums.Recvps += rate.Recvps;
    sums.DeliveredBitps += rate.DeliveredBitps;
    sums.Delivered += rate.Delivered;
    sums.ReportedSent += rate.ReportedSent;
  }
  // Bytes become bits over the caller's interval, which must be above zero: 1250000 bytes in 2 s
  // are 5000000 bits per second, printed as 5.00Mb/s.
  const double nicSendBitps = static_cast<double>(nicSent) * 8 / seconds;
  const double nicRecvBitps = static_cast<double>(nicRecv) * 8 / seconds;
  // Recorded before the quiet return, so a quiet run leaves the same records as a printed one.
  tester.AppendBitpsRecords(nicSendBitps, sums.SendBitps, nicRecvBitps, sums.RecvBitps);
  if (quiet) return "";
  return block + sumLine(tester.GetNic(), connected, sums, heard, nicSendBitps, nicRecvBitps, dir);
}

}  // namespace speedstat
