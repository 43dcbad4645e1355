/*
 * Draws and reseeds share one lazily built engine, each under its lock.
 */
#include "base/random.h"

#include <mutex>
#include <random>

namespace base {
namespace {

struct source {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

source& shared() {
  static source s;
  return s;
}

}  // namespace

int64_t RandomInt(int64_t lo, int64_t hi) {
  source& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  // A fresh distribution for each draw keeps no state that could outlive a reseed.
  return std::uniform_int_distribution<int64_t>(lo, hi)(s.engine);
}

void SeedRandom(uint64_t seed) {
  source& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.engine.seed(seed);
}

}  // namespace base
