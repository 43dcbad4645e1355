#include "base/clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UnixNowTest, FollowsTheSystemClock) {
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = UnixNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace base
