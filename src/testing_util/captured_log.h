// A logger whose lines a test can read back, as (level, message) pairs or
// whole, in order. Thread-safe. For tests only.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace testing_util {

// The entry's own "msg" of a JSON log line: a field of that name may
// follow it, and parsing keeps only the last of two equal keys.
inline std::string LogMessage(std::string_view line) {
  constexpr std::string_view key = ",\"msg\":";
  std::istringstream value(std::string(line.substr(line.find(key) + key.size())));
  nlohmann::json msg;
  value >> msg;
  return msg;
}

class CapturedLog {
 public:
  using Entry = std::pair<std::string, std::string>;  // level, msg

  common::Logger logger() {
    return common::NewLogger(common::Level::kDebug, [this](std::string_view line) {
      auto entry = nlohmann::json::parse(line);
      std::lock_guard<std::mutex> lock(mu_);
      entries_.emplace_back(entry["level"], LogMessage(line));
      lines_.push_back(std::move(entry));
    });
  }

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

  // The lines logged with the message `msg`, each a JSON object (where a
  // field is named "msg", that field's value is under the key).
  std::vector<nlohmann::json> Lines(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::json> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (entries_[i].second == msg) out.push_back(lines_[i]);
    }
    return out;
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
  std::vector<nlohmann::json> lines_;
};

}  // namespace testing_util
