// What a non-blocking take got from a pacer or a bucket: blocks that may
// go now, and when to ask again. A caller on an event loop writes what it
// was granted and arms one timer for `next`, instead of sleeping per block.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace ratelimit {

struct Grant {
  int64_t count = 0;
  base::Clock::TimePoint next;  // may be now when the caller asked for fewer than were ready
};

// How late a caller on an event loop may come back without losing rate,
// which is what a non-blocking take lets it borrow ahead. A loop's timer is
// late by scheduling only, but on a busy host that reaches milliseconds;
// the burst it allows is no more than the blocking callers of a line
// waiting on their slots at once allowed.
constexpr std::chrono::milliseconds kLoopLateness(10);

}  // namespace ratelimit
