// The token taking both controllers share. Safe from any thread.
#pragma once

#include <cstdint>

#include "common/logger.h"
#include "ratelimit/token_bucket.h"

namespace speed_controler {

// Waits for one token of `limiter`. A failed wait is logged and the caller
// goes on, so a limiter fault never stalls the writers.
void takeToken(ratelimit::TokenBucket& limiter, const common::Logger& logger);

// The non-blocking booking: it allows for the lateness of an event loop's
// timer, so a writer that comes back late still keeps the rate.
ratelimit::Grant bookTokens(ratelimit::TokenBucket& limiter, int64_t max);

}  // namespace speed_controler
