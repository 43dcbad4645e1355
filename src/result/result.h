// The outcome of one line's test: summed connection counters, whole-test
// and NIC rates, rate spreads and packet loss, printed as text or JSON.
// A Result belongs to one task until it is handed to a MutilResult.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "result/line_code.h"
#include "speedtest/speed_stat.h"
#include "types/bitps_detail.h"

namespace droppacker {
class Droppacker;
}
namespace nicstater {
class NicStater;
}
namespace speedtest {
class SpeedTester;
}

namespace result {

// The indentation of results printed as JSON.
inline constexpr int kIndent = 2;

// Rates are in bits per second unless a name says otherwise.
struct Result {
  int64_t Code = 0;  // 0: the line ran normally
  std::string Message;
  std::string Nic;  // the line's statistics interface
  int64_t SumSendByte = 0;
  int64_t SumSendRetranPackage = 0;
  int64_t SumSendFailedByte = 0;
  int64_t SumSendCount = 0;
  int64_t SumSendFailedCount = 0;
  int64_t SumRecvByte = 0;
  int64_t SumRecvFailedByte = 0;
  int64_t SumRecvCount = 0;
  int64_t SumRecvFailedCount = 0;
  double SendBitps = 0;
  double Sendps = 0;    // writes per second
  double SendWait = 0;  // milliseconds per write
  // An upload over UDP to a node that reports what arrived: the bytes and
  // datagrams it received, the datagrams sent meanwhile, the rate that
  // arrived and the share of datagrams lost. Shown only when heard.
  int64_t SumDeliveredByte = 0;
  int64_t SumDeliveredCount = 0;
  int64_t SumReportedSendCount = 0;
  double DeliveredBitps = 0;
  double DatagramLossRate = 0;
  double RecvBitps = 0;
  double Recvps = 0;
  double RecvWait = 0;
  int64_t Interval = 0;  // the longest connection run time, seconds
  int64_t SumSendNicByte = 0;
  int64_t SumRecvNicByte = 0;
  double SendNicBitps = 0;
  double RecvNicBitps = 0;
  double SendBitps95 = 0;
  double SendBitpsMax = 0;
  double SendBitpsMdev = 0;
  double RecvBitps95 = 0;
  double RecvBitpsMax = 0;
  double RecvBitpsMdev = 0;
  double SendNicBitps95 = 0;
  double SendNicBitpsMax = 0;
  double SendNicBitpsMdev = 0;
  double RecvNicBitps95 = 0;
  double RecvNicBitpsMax = 0;
  double RecvNicBitpsMdev = 0;
  int64_t NicStatInterval = 0;  // whole seconds
  double MaxDropRate = 0;
  int64_t TotalSend = 0;  // pings
  int64_t TotalDrop = 0;
  double DropRate = 0;
  std::vector<speedtest::SpeedStat> Stats;

  void SetNic(const std::string& nic) { Nic = nic; }
  // Code and Message become `code` and its label.
  void SetCode(const LineCode& code) {
    Code = code.code;
    Message = code.label;
  }

  // Sums the tester's connection records into this result: "TX" takes
  // Stats(); "RX" takes RxStats() with kLineRetryPppoe when the line
  // watch fired, else Stats() with kRunNormally; any other
  // direction takes none. Fails like SumStats.
  base::Status GetSpeedtestResult(const speedtest::SpeedTester& tester, const std::string& direction);
  // Adds the counters of `stats` to the sums and, unless the longest run
  // time is 0 ("max interval is 0"), keeps `stats` and sets the whole-test
  // rates over that longest run time.
  base::Status SumStats(const std::vector<speedtest::SpeedStat>& stats);
  // Bytes, rates and span of Nic from the sampler's since-start view.
  void GetNicResult(const nicstater::NicStater& nicStater);
  // The 95th percentile, maximum and deviation of each of the tester's four
  // per-interval rate records (which end up sorted).
  void GetSpreadResult(speedtest::SpeedTester& tester);
  // The prober's totals and the loss ratio; DropRate stays as it was when
  // nothing was sent.
  void GetDropPackResult(const droppacker::Droppacker& prober);

  // Whether the node reported what arrived.
  bool Delivered() const { return SumReportedSendCount > 0; }

  // The rate spreads of one direction, as the report record carries them.
  types::BitpsDetail SendBitpsDetail() const;
  types::BitpsDetail RecvBitpsDetail() const;

  // Writes the result and a newline to `out`: indented JSON, or text
  // whose middle part depends on `direction` ("tx" or "rx"). JSON fails
  // with "marshal result failed: <why>" and writes nothing when a rate is
  // not finite.
  base::Status Print(bool json, const std::string& direction, std::ostream& out = std::cout) const;
};

// Keys are the field names, in field order; Stats is null when empty, and the
// delivered figures are left out when the node reported none.
void to_json(nlohmann::ordered_json& j, const Result& r);

}  // namespace result
