// A bound on the connections a node serves at once, over every listener
// and every way of serving them. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace node {

class Quota {
 public:
  explicit Quota(size_t limit) : limit_(limit) {}

  // Takes a place; false when all `limit` places are taken.
  bool Take() {
    size_t taken = taken_.load();
    do {
      if (taken >= limit_) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + 1));
    return true;
  }

  void Give() { --taken_; }  // returns a place that Take gave

  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> taken_{0};
};

}  // namespace node
