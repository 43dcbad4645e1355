// The bandwidth and duration a test may be asked for. Beyond them the
// rates times a percentage, or now plus the duration, would overflow the
// 64-bit arithmetic of a test; the commands refuse such input at once.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"
#include "units/size.h"

namespace common {

// 1 Pb/s: far above any line, and a thousand times below the int64 range
// divided by a percentage.
inline constexpr units::Size kMaxBandwidth{1'000'000'000'000'000};
// 30 days.
inline constexpr std::chrono::hours kMaxDuration{720};

// "'total_bw' invaild: <text> is out of range, give at most 1000000Gb" when
// `bw`, parsed from `text`, is beyond kMaxBandwidth either way.
base::Status CheckBandwidth(const std::string& text, units::Size bw);

// "'test_duration' invaild: <text> ..." when `duration`, parsed from
// `text`, is beyond kMaxDuration either way, or shorter than `least`.
base::Status CheckDuration(const std::string& text, std::chrono::nanoseconds duration,
                           std::chrono::nanoseconds least);

}  // namespace common
