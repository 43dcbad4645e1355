/*
 * Turns the raw counters and samples of one line's test into totals, rates and loss figures, and
 * renders them as text or JSON. Each Get method fills its own group of fields from one source: the
 * tester's connection records, the NIC sampler, the tester's rate records or the ping prober.
 * GetNicResult looks its figures up by Nic, so the name has to be set before it runs. SumStats
 * adds to the sums already present, while the NIC and spread figures are overwritten. Printing and
 * the detail getters only read.
 */
#include "result/result.h"

#include <algorithm>
#include <tuple>

#include "droppacker/droppacker.h"
#include "nicstater/nic_stater.h"
#include "speedtest/speed_tester.h"
#include "types/json_text.h"

namespace result {
namespace {

// A connection record keyed by its field names.
nlohmann::ordered_json statJSON(const speedtest::SpeedStat& s) {
  // The keys are written by hand, so a field added to SpeedStat appears only once it is listed
  // here. RunNs and the delivered counters of a connection aren't listed; the delivered ones show
  // up as sums in the result.
  return nlohmann::ordered_json{{"SendByte", s.SendByte},
                                {"SendRetranPackage", s.SendRetranPackage},
                                {"SendCount", s.SendCount},
                                {"SendFailedByte", s.SendFailedByte},
                                {"SendFailedCount", s.SendFailedCount},
                                {"RecvByte", s.RecvByte},
                                {"RecvCount", s.RecvCount},
                                {"RecvFailedByte", s.RecvFailedByte},
                                {"RecvFailedCount", s.RecvFailedCount},
                                {"ConnectFailedCount", s.ConnectFailedCount},
                                {"StartAtTs", s.StartAtTs},
                                {"EndAtTs", s.EndAtTs},
                                {"StatAtTs", s.StatAtTs},
                                {"ID", s.ID},
                                {"Connected", s.Connected}};
}

// Seconds a connection ran; a still running one counts up to the moment its
// copy was taken. The monotonic figure where the copy has one.
double runTime(const speedtest::SpeedStat& s) {
  // Nanoseconds keep the fraction: 2500000000 gives 2.5. The fallback has whole seconds only:
  // start 100, no end and a copy at 105 give 5. It turns negative when the clock went back, which
  // SumStats ignores.
  if (s.RunNs > 0) return static_cast<double>(s.RunNs) / 1e9;
  return static_cast<double>((s.EndAtTs != 0 ? s.EndAtTs : s.StatAtTs) - s.StartAtTs);
}

// Decimal millions, so 8000000 becomes 8.
double millions(double v) { return v / 1000 / 1000; }

double millions(int64_t v) { return millions(static_cast<double>(v)); }

// For %lld: int64_t is not long long on every platform.
long long lld(int64_t v) { return static_cast<long long>(v); }

// Expects lower-case "tx" or "rx", unlike GetSpeedtestResult, which takes upper case. Any other
// value prints only the heading and the NIC line. The text has no final newline; Print adds it.
std::string text(const Result& r, const std::string& direction) {
  std::string out = base::Sprintf("SpeedTest Result: nic (%s)\n", r.Nic.c_str());
  if (direction == "tx") {
    out += base::Sprintf(
        "    Send: bps=%.2fMb/s iops=%.2f/s io=%.2fMib(%lld) retranPack=%lld wait=%.3fms interval=%llds\n",
        millions(r.SendBitps), r.Sendps, millions(r.SumSendByte) * 8, lld(r.SumSendCount), lld(r.SumSendRetranPackage),
        r.SendWait, lld(r.Interval));
    // Left out when no node reported, so that missing figures aren't read as zero delivery. The
    // loss is kept as a fraction and scaled here: 0.015 prints as 1.50%.
    if (r.Delivered()) {
      out += base::Sprintf("    Delivered: bps=%.2fMb/s io=%.2fMib(%lld) datagramLoss=%.2f%%\n",
                           millions(r.DeliveredBitps), millions(r.SumDeliveredByte) * 8, lld(r.SumDeliveredCount),
                           r.DatagramLossRate * 100);
    }
    out += base::Sprintf("    Drop: MaxDropRate=%.2f TotalSend=%lld, TotalDrop=%lld DropRate=%f\n", r.MaxDropRate,
                         lld(r.TotalSend), lld(r.TotalDrop), r.DropRate);
  } else if (direction == "rx") {
    // The total received stays in bytes, without the factor 8 used for sending: 62500000 prints as
    // 62.50.
    out += base::Sprintf("    Recv: bps=%.2fMb/s iops=%.2f/s io=%.2fMiB(%lld) wait=%.3fms interval=%llds\n",
                         millions(r.RecvBitps), r.Recvps, millions(r.SumRecvByte), lld(r.SumRecvCount), r.RecvWait,
                         lld(r.Interval));
  }
  out += base::Sprintf("    NicSend: bps=%.2fMb/s bits=%.2fMib, NicRecv: bps=%.2fMb/s bits=%.2fMib nicInterval=%llds",
                       millions(r.SendNicBitps), millions(r.SumSendNicByte) * 8, millions(r.RecvNicBitps),
                       millions(r.SumRecvNicByte) * 8, lld(r.NicStatInterval));
  return out;
}

}  // namespace

base::Status Result::GetSpeedtestResult(const speedtest::SpeedTester& tester, const std::string& direction) {
  if (direction == "TX") return SumStats(tester.Stats());
  // An unknown direction, lower case included, sums an empty list: it adds nothing and fails with
  // "max interval is 0", leaving Code and Message alone.
  if (direction != "RX") return SumStats({});
  if (tester.RxLineReply()) {
    // The code is set before summing, so it stays in place even when SumStats fails.
    SetCode(kLineRetryPppoe);
    return SumStats(tester.RxStats());
  }
  SetCode(kRunNormally);
  return SumStats(tester.Stats());
}

// Nothing is reset first: passing the same records twice to one result counts them twice.
base::Status Result::SumStats(const std::vector<speedtest::SpeedStat>& stats) {
  double longest = 0;
  for (const speedtest::SpeedStat& s : stats) {
    SumSendByte += s.SendByte;
    SumSendRetranPackage += s.SendRetranPackage;
    SumSendFailedByte += s.SendFailedByte;
    SumSendCount += s.SendCount;
    SumSendFailedCount += s.SendFailedCount;
    SumRecvByte += s.RecvByte;
    SumRecvFailedByte += s.RecvFailedByte;
    SumRecvCount += s.RecvCount;
    SumRecvFailedCount += s.RecvFailedCount;
    SumDeliveredByte += s.DeliveredByte;
    SumDeliveredCount += s.DeliveredCount;
    SumReportedSendCount += s.ReportedSendCount;
    // The longest run is the time base for all connections together: 6000000 bytes in 10 s and
    // 4000000 in 4 s make 10000000 * 8 / 10 = 8000000 bit/s. Starting from 0 drops negative run
    // times.
    longest = std::max(longest, runTime(s));
  }
  // Set before the run time check, so the delivered figures are there even when it fails. The rate
  // comes from `stats` alone, the loss from the accumulated sums.
  DeliveredBitps = speedtest::DeliveredBitps(stats);
  DatagramLossRate = speedtest::DatagramLoss(SumDeliveredCount, SumReportedSendCount);
  // Keeps the divisions below from a zero or negative time. The sums stay, while Stats, Interval
  // and the whole-test rates keep their earlier values.
  if (longest <= 0) return base::Errorf("max interval is 0");
  Stats = stats;
  const double seconds = longest;
  SendBitps = static_cast<double>(SumSendByte) / seconds * 8;
  Sendps = static_cast<double>(SumSendCount) / seconds;
  // Without the check, no writes would mean a division by zero, and the infinite wait would make
  // JSON printing fail.
  if (SumSendCount != 0) SendWait = 1000 * seconds / static_cast<double>(SumSendCount);
  RecvBitps = static_cast<double>(SumRecvByte) / seconds * 8;
  Recvps = static_cast<double>(SumRecvCount) / seconds;
  if (SumRecvCount != 0) RecvWait = 1000 * seconds / static_cast<double>(SumRecvCount);
  // Cut to whole seconds, while the rates above use the fraction: 2.9 s is shown as 2, and a run
  // under a second as 0.
  Interval = static_cast<int64_t>(longest);
  return {};
}

void Result::GetNicResult(const nicstater::NicStater& nicStater) {
  std::tie(SumSendNicByte, SumRecvNicByte) = nicStater.GetNicByte(true, Nic);
  std::tie(SendNicBitps, RecvNicBitps) = nicStater.GetNicRate(true, Nic);
  NicStatInterval = nicStater.GetNicInterval(true);
}

void Result::GetSpreadResult(speedtest::SpeedTester& tester) {
  using speedtest::SpeedTester;
  SpeedTester::BitpsRecords r = tester.GetBitpsRecords();
  // The order is 95th percentile, maximum, deviation. All three are doubles, so swapped targets
  // would still compile.
  std::tie(RecvNicBitps95, RecvNicBitpsMax, RecvNicBitpsMdev) = SpeedTester::GetBitpsDetail(r.NicRecvBitpsRecord);
  std::tie(SendNicBitps95, SendNicBitpsMax, SendNicBitpsMdev) = SpeedTester::GetBitpsDetail(r.NicSendBitpsRecord);
  std::tie(RecvBitps95, RecvBitpsMax, RecvBitpsMdev) = SpeedTester::GetBitpsDetail(r.RecvBitpsRecord);
  std::tie(SendBitps95, SendBitpsMax, SendBitpsMdev) = SpeedTester::GetBitpsDetail(r.SendBitpsRecord);
}

void Result::GetDropPackResult(const droppacker::Droppacker& prober) {
  const droppacker::Statistics s = prober.GetStatistics();
  MaxDropRate = s.maxDropRate;
  TotalSend = s.totalSend;
  TotalDrop = s.totalDrop;
  // Both are cast first because integer division would turn 3 / 200 into 0 instead of 0.015.
  if (TotalSend != 0) DropRate = static_cast<double>(TotalDrop) / static_cast<double>(TotalSend);
}

types::BitpsDetail Result::SendBitpsDetail() const {
  // Filled by position: the three application figures, then the three NIC figures. The compiler
  // wouldn't notice two of them swapped.
  types::BitpsDetail detail{SendBitps95, SendBitpsMax, SendBitpsMdev, SendNicBitps95, SendNicBitpsMax, SendNicBitpsMdev,
                            std::nullopt};
  if (Delivered()) detail.Delivered = types::BitpsDetail::Delivery{DeliveredBitps, DatagramLossRate};
  return detail;
}

types::BitpsDetail Result::RecvBitpsDetail() const {
  return {RecvBitps95, RecvBitpsMax, RecvBitpsMdev, RecvNicBitps95, RecvNicBitpsMax, RecvNicBitpsMdev, std::nullopt};
}

base::Status Result::Print(bool json, const std::string& direction, std::ostream& out) const {
  if (!json) {
    out << text(*this, direction) << '\n' << std::flush;
    return {};
  }
  // Encoded completely before anything is written, so a failure leaves `out` untouched.
  const base::Result<std::string> encoded = types::Marshal(nlohmann::ordered_json(*this), kIndent);
  if (!encoded.ok()) return base::Errorf("marshal result failed: %s", encoded.message().c_str());
  out << *encoded << '\n' << std::flush;
  return {};
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  // An ordered_json keeps keys in the order of insertion, so moving a line below changes the
  // printed output.
  j = nlohmann::ordered_json::object();
  j["Code"] = r.Code;
  j["Message"] = r.Message;
  j["Nic"] = r.Nic;
  j["SumSendByte"] = r.SumSendByte;
  j["SumSendRetranPackage"] = r.SumSendRetranPackage;
  j["SumSendFailedByte"] = r.SumSendFailedByte;
  j["SumSendCount"] = r.SumSendCount;
  j["SumSendFailedCount"] = r.SumSendFailedCount;
  j["SumRecvByte"] = r.SumRecvByte;
  j["SumRecvFailedByte"] = r.SumRecvFailedByte;
  j["SumRecvCount"] = r.SumRecvCount;
  j["SumRecvFailedCount"] = r.SumRecvFailedCount;
  j["SendBitps"] = r.SendBitps;
  j["Sendps"] = r.Sendps;
  j["SendWait"] = r.SendWait;
  if (r.Delivered()) {
    j["SumDeliveredByte"] = r.SumDeliveredByte;
    j["SumDeliveredCount"] = r.SumDeliveredCount;
    j["SumReportedSendCount"] = r.SumReportedSendCount;
    j["DeliveredBitps"] = r.DeliveredBitps;
    j["DatagramLossRate"] = r.DatagramLossRate;
  }
  j["RecvBitps"] = r.RecvBitps;
  j["Recvps"] = r.Recvps;
  j["RecvWait"] = r.RecvWait;
  j["Interval"] = r.Interval;
  j["SumSendNicByte"] = r.SumSendNicByte;
  j["SumRecvNicByte"] = r.SumRecvNicByte;
  j["SendNicBitps"] = r.SendNicBitps;
  j["RecvNicBitps"] = r.RecvNicBitps;
  j["SendBitps95"] = r.SendBitps95;
  j["SendBitpsMax"] = r.SendBitpsMax;
  j["SendBitpsMdev"] = r.SendBitpsMdev;
  j["RecvBitps95"] = r.RecvBitps95;
  j["RecvBitpsMax"] = r.RecvBitpsMax;
  j["RecvBitpsMdev"] = r.RecvBitpsMdev;
  j["SendNicBitps95"] = r.SendNicBitps95;
  j["SendNicBitpsMax"] = r.SendNicBitpsMax;
  j["SendNicBitpsMdev"] = r.SendNicBitpsMdev;
  j["RecvNicBitps95"] = r.RecvNicBitps95;
  j["RecvNicBitpsMax"] = r.RecvNicBitpsMax;
  j["RecvNicBitpsMdev"] = r.RecvNicBitpsMdev;
  j["NicStatInterval"] = r.NicStatInterval;
  j["MaxDropRate"] = r.MaxDropRate;
  j["TotalSend"] = r.TotalSend;
  j["TotalDrop"] = r.TotalDrop;
  j["DropRate"] = r.DropRate;
  // Starts as null and becomes an array at the first push_back, which is why an empty list prints
  // as null and not [].
  nlohmann::ordered_json stats = nullptr;
  for (const speedtest::SpeedStat& s : r.Stats) stats.push_back(statJSON(s));
  j["Stats"] = std::move(stats);
}

}  // namespace result
