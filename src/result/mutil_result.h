// The results of all lines of one command, printed together at the end.
// Thread-safe: the per-line tasks Add while others may Print.
#pragma once

#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "result/result.h"

namespace result {

class MutilResult {
 public:
  explicit MutilResult(common::Logger logger = {}) : logger_(std::move(logger)) {}

  void Add(Result r);
  // A copy of the results in the order they were added.
  std::vector<Result> Rlts() const;

  // One result prints in its own format (a JSON failure is dropped).
  // Several print one after the other as text, or as one indented JSON
  // object {"Logger": {}, "rlts": [...]}; when that cannot be encoded the
  // failure is logged at warn level and nothing is written.
  void Print(bool json, const std::string& direction, std::ostream& out = std::cout) const;

 private:
  const common::Logger logger_;
  mutable std::mutex mu_;  // guards rlts_
  std::vector<Result> rlts_;
};

}  // namespace result
