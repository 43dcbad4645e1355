// What a non-blocking take got from a pacer or a bucket: blocks that may
// go now, and when to ask again. A caller on an event loop writes what it
// was granted and arms one timer for `next`, instead of sleeping per block.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace ratelimit {

struct Grant {
  int64_t count = 0;
  base::Clock::TimePoint next;  // may be now when the caller asked for fewer than were ready
};

}  // namespace ratelimit
