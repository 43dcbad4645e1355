/*
 * Take one token with a blocking wait whose failure is only logged, or book up to `max` tokens
 * without blocking.
 */
#include "speed_controler/take.h"

namespace speed_controler {
void takeToken(ratelimit::TokenBucket& limiter, const common::Logger& logger) {
  if (const base::Status status = limiter.Wait(1); !status.ok()) logger.Errorf("!!! %s", status.message());
}

ratelimit::Grant bookTokens(ratelimit::TokenBucket& limiter, int64_t max) {
  return limiter.Book(max, ratelimit::kLoopLateness);
}

}  // namespace speed_controler
