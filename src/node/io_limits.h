// Sizes and pauses shared by the node's connection handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace node {

// One read takes what a fast sender queued since the last one, so the
// reader of a stream keeps ahead of a fast client.
inline constexpr size_t kReadBuffer = 256 << 10;

// Pause after an unexpected socket or accept error (such as running out of
// descriptors), so that a lasting one cannot spin.
inline constexpr std::chrono::milliseconds kErrorPause(100);

// How often a loop looks for idle connections: one is closed between one
// and about one and an eighth idle times after its last byte.
inline std::chrono::milliseconds SweepEvery(std::chrono::milliseconds idle_timeout) {
  return std::clamp(idle_timeout / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace node
