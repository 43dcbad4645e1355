// The token taking both controllers share. Safe from any thread.
#pragma once

#include "common/logger.h"
#include "ratelimit/token_bucket.h"

namespace speed_controler {

// Waits for one token of `limiter`. A failed wait is logged and the caller
// goes on, so a limiter fault never stalls the writers.
void takeToken(ratelimit::TokenBucket& limiter, const common::Logger& logger);

}  // namespace speed_controler
