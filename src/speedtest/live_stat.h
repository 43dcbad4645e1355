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
  std::atomic<int64_t> StartAtTs{0};
  std::atomic<int64_t> EndAtTs{0};
  std::atomic<int64_t> Connected{0};
  // Monotonic nanoseconds of the start (or reset) and of the end; 0 until set.
  std::atomic<int64_t> StartNs{0};
  std::atomic<int64_t> EndNs{0};
};

// `dst` = `src` field by field; ID, StatAtTs and RunNs are the copier's to set.
inline void CopySpeedStat(const LiveSpeedStat& src, SpeedStat& dst) {
  dst.SendByte = src.SendByte.load();
  dst.SendRetranPackage = src.SendRetranPackage.load();
  dst.SendCount = src.SendCount.load();
  dst.SendFailedByte = src.SendFailedByte.load();
  dst.SendFailedCount = src.SendFailedCount.load();
  dst.RecvByte = src.RecvByte.load();
  dst.RecvCount = src.RecvCount.load();
  dst.RecvFailedByte = src.RecvFailedByte.load();
  dst.RecvFailedCount = src.RecvFailedCount.load();
  dst.ConnectFailedCount = src.ConnectFailedCount.load();
  dst.StartAtTs = src.StartAtTs.load();
  dst.EndAtTs = src.EndAtTs.load();
  dst.Connected = src.Connected.load();
}

}  // namespace speedtest
