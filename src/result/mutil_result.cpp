/*
 * Gathers Results from concurrent tasks and prints them, with Add, Rlts and Print sharing one
 * mutex.
 */
#include "result/mutil_result.h"

#include "types/json_text.h"

namespace result {

void MutilResult::Add(Result r) {
  std::lock_guard<std::mutex> lock(mu_);
  rlts_.push_back(std::move(r));
}

std::vector<Result> MutilResult::Rlts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rlts_;
}

void MutilResult::Print(bool json, const std::string& direction, std::ostream& out) const {
  // Held until the output is written, so an Add from another task waits and cannot change rlts_
  // during the loop.
  std::lock_guard<std::mutex> lock(mu_);
  if (rlts_.size() == 1) {
    (void)rlts_.front().Print(json, direction, out);
    return;
  }
  if (!json) {
    for (const Result& r : rlts_) (void)r.Print(false, direction, out);
    return;
  }
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  all["Logger"] = nlohmann::ordered_json::object();
  // An empty list is written as null, not as [].
  all["rlts"] = rlts_.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(rlts_);
  // Encoded in full before anything is written, so a failure leaves no partial output.
  const base::Result<std::string> encoded = types::Marshal(all, kIndent);
  if (!encoded.ok()) {
    logger_.Warnf("marshal result failed: %s", encoded.message());
    return;
  }
  out << *encoded << '\n' << std::flush;
}

}  // namespace result
