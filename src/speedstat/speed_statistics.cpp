#include "speedstat/speed_statistics.h"

namespace speedstat {

const char kDiffLessThanZero[] = "diff is less than 0, so restat";

std::pair<speedtest::SpeedStatResult, base::Status> SpeedStatistics::Stat(const std::string& key,
                                                                          const speedtest::SpeedStat& stat) {
  auto result = s_.Stat(key, stat);
  if (!result.ok()) return {{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, result.status()};
  return {*result, base::Status()};
}

base::Result<speedtest::SpeedStatResult> SpeedStatistics::Calculate(const Unit& cur, const Unit& last) {
  const double dt = static_cast<double>(cur.StatTs - last.StatTs);
  const int64_t dSendByte = cur.Sum.SendByte - last.Sum.SendByte;
  const int64_t dSendCount = cur.Sum.SendCount - last.Sum.SendCount;
  const int64_t dRecvByte = cur.Sum.RecvByte - last.Sum.RecvByte;
  const int64_t dRecvCount = cur.Sum.RecvCount - last.Sum.RecvCount;
  // Only the send side is checked: a read counter going back shows as a
  // negative rate rather than a lost interval.
  if (dt <= 0 || dSendByte < 0 || dSendCount < 0) return base::Status::Error(kDiffLessThanZero);

  const auto perSecond = [dt](int64_t d) { return static_cast<double>(d) / dt; };
  // Over the peer's own time: a report's figures arrived over it, whenever
  // the report itself came.
  const int64_t dDeliveredNs = cur.Sum.DeliveredNs - last.Sum.DeliveredNs;
  const double deliveredBitps =
      dDeliveredNs > 0 ? static_cast<double>(cur.Sum.DeliveredByte - last.Sum.DeliveredByte) * 8e9 /
                             static_cast<double>(dDeliveredNs)
                       : 0;
  // Milliseconds per operation; infinite when there was none.
  const auto waitMs = [dt](int64_t count) { return 1000 * dt / static_cast<double>(count); };
  return speedtest::SpeedStatResult{
      .SendBitps = perSecond(dSendByte) * 8,
      .Sendps = perSecond(dSendCount),
      .Sendwait = waitMs(dSendCount),
      .RecvBitps = perSecond(dRecvByte) * 8,
      .Recvps = perSecond(dRecvCount),
      .Recvwait = waitMs(dRecvCount),
      .Interval = cur.StatTs - last.StatTs,
      .DeliveredBitps = deliveredBitps,
      .Delivered = cur.Sum.DeliveredCount - last.Sum.DeliveredCount,
      .ReportedSent = cur.Sum.ReportedSendCount - last.Sum.ReportedSendCount,
  };
}

std::unique_ptr<SpeedStatistics> NewSpeedStatistics(std::chrono::nanoseconds unitExpire,
                                                    std::chrono::nanoseconds sweepPeriod, base::Clock& clock) {
  return std::make_unique<SpeedStatistics>(unitExpire, sweepPeriod, clock);
}

}  // namespace speedstat
