// The live counters of one client: changed by its loops with atomic
// additions and copied by any thread at any time, each field read
// atomically (a copy is consistent per field, not across fields).
#pragma once

#include <atomic>
#include <cstdint>

#include "speedtest/speed_stat.h"

namespace speedtest {

struct LiveSpeedStat {
  std::atomic<int64_t> SendByte{0};
  std::atomic<int64_t> SendRetranPackage{0};
  std::atomic<int64_t> SendCount{0};
  std::atomic<int64_t> SendFailedByte{0};
  std::atomic<int64_t> SendFailedCount{0};
  std::atomic<int64_t> RecvByte{0};
  std::atomic<int64_t> RecvCount{0};
  std::atomic<int64_t> RecvFailedByte{0};
  std::atomic<int64_t> RecvFailedCount{0};
  std::atomic<int64_t> ConnectFailedCount{0};
  std::atomic<int64_t> DeliveredByte{0};
  std::atomic<int64_t> DeliveredCount{0};
  std::atomic<int64_t> ReportedSendCount{0};
  std::atomic<int64_t> DeliveredNs{0};
  std::atomic<int64_t> StartAtTs{0};
  std::atomic<int64_t> EndAtTs{0};
  std::atomic<int64_t> Connected{0};
  // Monotonic nanoseconds of the start (or reset) and of the end; 0 until set.
  std::atomic<int64_t> StartNs{0};
  std::atomic<int64_t> EndNs{0};
};

// A live field and the field of a copy that takes it.
struct StatField {
  std::atomic<int64_t> LiveSpeedStat::*live;
  int64_t SpeedStat::*copy;
};

// The counters, which a reset zeroes: the one list that copying and
// resetting walk.
inline constexpr StatField kCounters[] = {
    {&LiveSpeedStat::SendByte, &SpeedStat::SendByte},
    {&LiveSpeedStat::SendRetranPackage, &SpeedStat::SendRetranPackage},
    {&LiveSpeedStat::SendCount, &SpeedStat::SendCount},
    {&LiveSpeedStat::SendFailedByte, &SpeedStat::SendFailedByte},
    {&LiveSpeedStat::SendFailedCount, &SpeedStat::SendFailedCount},
    {&LiveSpeedStat::RecvByte, &SpeedStat::RecvByte},
    {&LiveSpeedStat::RecvCount, &SpeedStat::RecvCount},
    {&LiveSpeedStat::RecvFailedByte, &SpeedStat::RecvFailedByte},
    {&LiveSpeedStat::RecvFailedCount, &SpeedStat::RecvFailedCount},
    {&LiveSpeedStat::ConnectFailedCount, &SpeedStat::ConnectFailedCount},
    {&LiveSpeedStat::DeliveredByte, &SpeedStat::DeliveredByte},
    {&LiveSpeedStat::DeliveredCount, &SpeedStat::DeliveredCount},
    {&LiveSpeedStat::ReportedSendCount, &SpeedStat::ReportedSendCount},
    {&LiveSpeedStat::DeliveredNs, &SpeedStat::DeliveredNs},
};

// The stamps and the state, copied as well but kept by a reset.
inline constexpr StatField kStamps[] = {
    {&LiveSpeedStat::StartAtTs, &SpeedStat::StartAtTs},
    {&LiveSpeedStat::EndAtTs, &SpeedStat::EndAtTs},
    {&LiveSpeedStat::Connected, &SpeedStat::Connected},
};

// `dst` = `src` field by field; ID, StatAtTs and RunNs are the copier's to set.
inline void CopySpeedStat(const LiveSpeedStat& src, SpeedStat& dst) {
  for (const StatField& f : kCounters) dst.*f.copy = (src.*f.live).load();
  for (const StatField& f : kStamps) dst.*f.copy = (src.*f.live).load();
}

// Zeroes the counters.
inline void ResetCounters(LiveSpeedStat& stat) {
  for (const StatField& f : kCounters) (stat.*f.live).store(0);
}

}  // namespace speedtest
