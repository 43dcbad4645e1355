// Deadlines of steps that must end by the end of a run: a time limit of
// their own, cut short where the run ends first. Pure; thread-safe.
#pragma once

#include <algorithm>
#include <chrono>

namespace base {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// `limit`, shortened so that it ends by `deadline`; zero once it has passed.
inline std::chrono::milliseconds Within(std::chrono::milliseconds limit, Deadline deadline) {
  if (deadline == kNoDeadline) return limit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

}  // namespace base
