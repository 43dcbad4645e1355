/*
 * Range checks on amounts that are already parsed; the typed text comes along just to be quoted in
 * the error.
 */
#include "common/test_limits.h"

namespace common {

base::Status CheckBandwidth(const std::string& text, units::Size bw) {
  // The limits themselves pass: exactly 1000000Gb, or its negative, is accepted.
  if (bw > kMaxBandwidth || bw < units::Size(-kMaxBandwidth.bits())) {
    return base::Errorf("'total_bw' invaild: %s is out of range, give at most 1000000Gb", text.c_str());
  }
  return {};
}

base::Status CheckDuration(const std::string& text, std::chrono::nanoseconds duration,
                           std::chrono::nanoseconds least) {
  // Tested before the minimum, so a hugely negative duration is reported as out of range and not
  // as too short.
  if (duration > kMaxDuration || duration < -kMaxDuration) {
    return base::Errorf("'test_duration' invaild: %s is out of range, give at most %lldh", text.c_str(),
                        static_cast<long long>(kMaxDuration.count()));
  }
  if (duration < least) {
    return base::Errorf("'test_duration' invaild: %s is too short to measure, give at least %llds", text.c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(least).count()));
  }
  return {};
}

}  // namespace common
