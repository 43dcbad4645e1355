// Sizes and pauses shared by the node's connection handlers.
#pragma once

#include <chrono>
#include <cstddef>

namespace node {

// One read takes what a fast sender queued since the last one, so the
// reader of a stream keeps ahead of a fast client.
inline constexpr size_t kReadBuffer = 256 << 10;

// Pause after an unexpected socket or accept error (such as running out of
// descriptors), so that a lasting one cannot spin.
inline constexpr std::chrono::milliseconds kErrorPause(100);

}  // namespace node
