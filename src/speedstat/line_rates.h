// One line's rates over a progress interval: each connection rated by the
// line's statistics, the connected ones summed, and the sums kept in the
// tester's per-interval records. Used by the progress task of a runner.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speedstat/speed_statistics.h"
#include "speedtest/speed_stat.h"
#include "speedtest/speed_tester.h"

namespace speedstat {

struct LineRates {
  int64_t connected = 0;
  double sendBitps = 0;
  double recvBitps = 0;
  double sendps = 0;
  double recvps = 0;
};

using RatedConn = std::function<void(const speedtest::SpeedStat& stat, const speedtest::SpeedStatResult& rate)>;

// Rates every connection of `stats` that `statistics` can rate yet, hands
// it to `each`, and sums the rates of the connected ones.
LineRates SumLineRates(SpeedStatistics& statistics, const std::vector<speedtest::SpeedStat>& stats,
                       const RatedConn& each);

// Appends the interval to the tester's records: the NIC and application
// receive rates when the line received, the send rates when it sent.
void RecordInterval(speedtest::SpeedTester& tester, const LineRates& rates, double nicSendBitps, double nicRecvBitps);

}  // namespace speedstat
