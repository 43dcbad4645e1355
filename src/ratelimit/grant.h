// What a non-blocking booking got from a pacer or a bucket: blocks booked
// for the caller, which may go from `at` on. A caller on an event loop arms
// one timer for `at` and writes what it booked, instead of sleeping per
// block; then it books again, behind the callers that booked meanwhile, so
// that the callers sharing a pacer take turns.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace ratelimit {

struct Grant {
  int64_t count = 0;  // 0: nothing booked; ask again at `at`
  base::Clock::TimePoint at;
};

// How late a caller on an event loop may come back without losing rate,
// which is how early a booking lets it go. A loop's timer is late by
// scheduling only, but on a busy host that reaches milliseconds; the burst
// it allows is no more than the blocking callers of a line waiting on their
// slots at once allowed.
constexpr std::chrono::milliseconds kLoopLateness(10);

}  // namespace ratelimit
