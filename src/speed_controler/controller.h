// A line's rate controller: every connection of the line takes one token
// before each block it writes, so blocks per second times the block size is
// the wanted bit rate. A closed-loop kind re-tunes the rate on ticks its
// owner gives it, so that it costs no thread of its own. All operations
// are safe from any thread; Take and Book are called concurrently by all
// writers of the line, who get their tokens in the order they ask.
#pragma once

#include <chrono>
#include <cstdint>

#include "ratelimit/grant.h"

namespace speed_controler {

class Controller {
 public:
  virtual ~Controller() = default;
  // How often the owner calls Tick; zero for a kind that never re-tunes
  // (the open-loop one).
  virtual std::chrono::nanoseconds Period() const { return {}; }
  // One re-tuning. One task at a time calls it.
  virtual void Tick() {}
  // Blocks until one block write is allowed.
  virtual void Take() = 0;
  // Books up to `max` block writes without waiting, for writers on an
  // event loop: they write what is booked at `at` and then book again.
  virtual ratelimit::Grant Book(int64_t max) = 0;
  // A new expected rate in bits per second; ignored by the open-loop kind.
  virtual void Update(double rate) = 0;
};

}  // namespace speed_controler
