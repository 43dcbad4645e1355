#include "common/count.h"

#include <algorithm>

namespace common {
namespace {

// Megabits per second of bandwidth per connection.
double Divisor(const std::string& mode) {
  if (mode == "rx_url") return 50;
  if (mode == "cdn_url") return 10;
  return 20;
}

}  // namespace

CountResult CalCount(int64_t userCount, int64_t bandwidth, const std::string& mode) {
  if (userCount < 0) return {userCount, base::Errorf("userCount(%ld) < 0", userCount)};
  if (userCount > CountMax) {
    return {userCount, base::Errorf("userCount(%ld) > CountMax(%ld)", userCount, CountMax)};
  }
  if (userCount != 0) return {userCount, {}};

  double megabits = static_cast<double>(bandwidth);
  // A bandwidth of zero or below is left unscaled.
  if (bandwidth > 0) megabits /= 1000000;
  const int64_t count = static_cast<int64_t>(megabits / Divisor(mode)) + 1;
  if (count <= 0) return {count, base::Errorf("cal count(%ld) < 0", count)};
  return {std::min(count, CountMax), {}};
}

}  // namespace common
