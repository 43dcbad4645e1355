// A logger whose lines a test can read back, as (level, message) pairs in
// order. Thread-safe. For tests only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace testing_util {

class CapturedLog {
 public:
  using Entry = std::pair<std::string, std::string>;  // level, msg

  common::Logger logger() {
    return common::NewLogger(common::Level::kDebug, [this](std::string_view line) {
      const auto entry = nlohmann::json::parse(line);
      std::lock_guard<std::mutex> lock(mu_);
      entries_.emplace_back(entry["level"], entry["msg"]);
    });
  }

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

  // Whether `msg` was logged at `level`.
  bool Has(const std::string& level, const std::string& msg) {
    for (const auto& [l, m] : Entries()) {
      if (l == level && m == msg) return true;
    }
    return false;
  }

  // The messages logged at `level`, oldest first.
  std::vector<std::string> Messages(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& [l, msg] : Entries()) {
      if (l == level) out.push_back(msg);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace testing_util
