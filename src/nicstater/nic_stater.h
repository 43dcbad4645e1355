// Kernel interface byte counters from /proc/net/dev: bytes and rates an
// interface sent and received since a starting sample (the since-begin
// view, base = true) or between the two most recent samples (the interval
// view, base = false). Each sample is dated on a base::Clock by both of its
// readings: spans (durations, rates) come from the monotonic one, so a step
// of the host's time never bends a rate; the whole-second interval comes
// from the wall one. Not locked: one task uses an instance at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace nicstater {

// The counters of one direction of one interface. Transmit lines are
// stored by the same column positions, so there Frame holds collisions,
// Compressed the carrier errors and Multicast the compressed count.
struct networkInfo {
  uint64_t Bytes = 0;
  uint64_t Packets = 0;
  uint64_t Drop = 0;
  uint64_t Errs = 0;
  uint64_t Fifo = 0;
  uint64_t Frame = 0;
  uint64_t Compressed = 0;
  uint64_t Multicast = 0;
};

// One line of the kernel file.
struct networkStat {
  std::string Interface;
  networkInfo Received;
  networkInfo Transmit;
};

// All interfaces at one moment, in file order. Never changed once taken.
using Sample = std::vector<networkStat>;

class NicStater {
 public:
  // Takes the first sample of the host's /proc/net/dev; it is the starting,
  // previous and current sample at once. `clock` dates the samples and
  // Reset waits on it; it must outlive the sampler.
  static base::Result<std::unique_ptr<NicStater>> New(base::Clock& clock = base::RealClock());

  // Moves the interval window one sample on. When the file cannot be read
  // the current sample stays, so the interval view reads zero.
  void Stat();
  // Restarts both views from a sample taken before blocking for `wait`
  // (no blocking unless positive). Changes nothing when the file cannot be read.
  void Reset(std::chrono::nanoseconds wait);

  // (sent, received) bytes; 0 for a missing interface or a counter that went back.
  std::pair<int64_t, int64_t> GetNicByte(bool base, const std::string& nic) const;
  // (sent, received) bits per second over GetNicDuration; (0, 0) when that is 0.
  std::pair<double, double> GetNicRate(bool base, const std::string& nic) const;
  // Difference of the whole Unix seconds of the wall times of the base and
  // the current sample, so two samples 0.9 s apart may give 0 or 1; 0 when
  // the wall time went back.
  int64_t GetNicInterval(bool base) const;
  // The monotonic time from the base to the current sample, at full
  // resolution; never negative, whatever the wall time did.
  std::chrono::nanoseconds GetNicDuration(bool base) const;

 private:
  // When a sample was taken, by both readings of the clock.
  struct Stamp {
    base::Clock::TimePoint at;
    int64_t unixSeconds = 0;
  };

  NicStater(std::string path, base::Clock& clock, std::shared_ptr<const Sample> first);

  Stamp stamp() const { return {clock_.Now(), base::UnixNow(clock_)}; }
  const Sample& baseSample(bool base) const { return base ? *beginNetworkstat_ : *lastNetworkstat_; }
  const Stamp& baseTime(bool base) const { return base ? beginStatTime_ : lastStatTime_; }

  std::string path_;
  base::Clock& clock_;
  std::shared_ptr<const Sample> beginNetworkstat_;
  std::shared_ptr<const Sample> lastNetworkstat_;
  std::shared_ptr<const Sample> curNetworkstat_;
  Stamp beginStatTime_;
  Stamp lastStatTime_;
  Stamp curStatTime_;
};

// NicStater::New with the real clock.
base::Result<std::unique_ptr<NicStater>> NewNicStater();

// One sample of a file in the /proc/net/dev format. Fails when the file
// cannot be opened or lacks its two header lines; lines that do not parse
// (fewer than 17 fields, a counter that is not an unsigned decimal) are skipped.
base::Result<Sample> statNics(const std::string& path);

}  // namespace nicstater
