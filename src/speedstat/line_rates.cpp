#include "speedstat/line_rates.h"

namespace speedstat {

LineRates SumLineRates(SpeedStatistics& statistics, const std::vector<speedtest::SpeedStat>& stats,
                       const RatedConn& each) {
  LineRates sums;
  for (const speedtest::SpeedStat& stat : stats) {
    const auto [rate, status] = statistics.Stat(stat.ID, stat);
    if (!status.ok()) continue;
    each(stat, rate);
    if (stat.Connected != 1) continue;
    ++sums.connected;
    sums.sendBitps += rate.SendBitps;
    sums.recvBitps += rate.RecvBitps;
    sums.sendps += rate.Sendps;
    sums.recvps += rate.Recvps;
  }
  return sums;
}

void RecordInterval(speedtest::SpeedTester& tester, const LineRates& rates, double nicSendBitps, double nicRecvBitps) {
  tester.AppendBitpsRecords(nicSendBitps, rates.sendBitps, nicRecvBitps, rates.recvBitps);
}

}  // namespace speedstat
