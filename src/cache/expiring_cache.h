// A map from text to values that live for a fixed time after they are set;
// expired entries are never found, and a Set sweeps them out once a sweep
// period has passed since the last sweep. Thread-safe. It costs no thread:
// a process holds one cache per line, and lines must not cost threads.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace cache {

template <typename V>
class ExpiringCache {
 public:
  // Entries live for `lifetime` by the steady `clock`; a Set at least
  // `sweepPeriod` (never, unless positive) after the last sweep drops the
  // expired ones. `clock` must outlive the cache.
  explicit ExpiringCache(std::chrono::nanoseconds lifetime = std::chrono::minutes(30),
                         std::chrono::nanoseconds sweepPeriod = std::chrono::minutes(10),
                         base::Clock& clock = base::RealClock())
      : lifetime_(lifetime), sweepPeriod_(sweepPeriod), clock_(clock), swept_(clock.Now()) {}

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores `value` under `key` for the default lifetime, replacing any entry.
  void Set(const std::string& key, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_.Now();
    sweepIfDue(now);
    entries_.insert_or_assign(key, Entry{std::move(value), now + lifetime_});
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

  // Under mu_.
  void sweepIfDue(base::Clock::TimePoint now) {
    if (sweepPeriod_ <= std::chrono::nanoseconds::zero() || now - swept_ < sweepPeriod_) return;
    swept_ = now;
    std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  }

  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds sweepPeriod_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  base::Clock::TimePoint swept_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace cache
