// The default number of parallel connections for one line: one per slice of
// its expected bandwidth, plus one, at most CountMax. A pure function,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace common {

inline constexpr int64_t CountMax = 1000;

// The count is set even when the status is an error; callers treat any
// error as a failure of the line.
struct CountResult {
  int64_t count = 0;
  base::Status status;
};

// A non-zero user count is returned as it is (0 < userCount <= CountMax).
// Otherwise one connection per 20 Mb/s of `bandwidth` (bits per second),
// per 50 Mb/s in mode "rx_url" and per 10 Mb/s in mode "cdn_url", plus one.
CountResult CalCount(int64_t userCount, int64_t bandwidth, const std::string& mode);

}  // namespace common
