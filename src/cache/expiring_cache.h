// A map from text to values that live for a fixed time after they are set;
// expired entries are never found and a background task sweeps them out
// periodically. Thread-safe; the sweeping task is joined when the cache dies.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/stop_signal.h"

namespace cache {

template <typename V>
class ExpiringCache {
 public:
  // Entries live for `lifetime` by the steady `clock`; every `sweepPeriod`
  // of real time (never, unless positive) expired ones are dropped.
  // `clock` must outlive the cache.
  explicit ExpiringCache(std::chrono::nanoseconds lifetime = std::chrono::minutes(30),
                         std::chrono::nanoseconds sweepPeriod = std::chrono::minutes(10),
                         base::Clock& clock = base::RealClock())
      : lifetime_(lifetime), sweepPeriod_(sweepPeriod), clock_(clock) {
    if (sweepPeriod_ > std::chrono::nanoseconds::zero()) sweeper_ = std::thread([this] { sweepLoop(); });
  }

  ~ExpiringCache() {
    stop_.Close();
    if (sweeper_.joinable()) sweeper_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores `value` under `key` for the default lifetime, replacing any entry.
  void Set(const std::string& key, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), clock_.Now() + lifetime_});
  }

  // The value under `key` unless it is missing or its lifetime has passed.
  std::optional<V> Get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || expired(it->second, clock_.Now())) return std::nullopt;
    return it->second.value;
  }

  // Entries held, expired ones included until a sweep drops them.
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    base::Clock::TimePoint expires;
  };

  static bool expired(const Entry& e, base::Clock::TimePoint now) { return now >= e.expires; }

  void sweep() {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_.Now();
    std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  }

  void sweepLoop() {
    while (!stop_.WaitFor(sweepPeriod_)) sweep();
  }

  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds sweepPeriod_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  base::StopSignal stop_;
  std::thread sweeper_;  // last: starts once everything it reads exists
};

}  // namespace cache
