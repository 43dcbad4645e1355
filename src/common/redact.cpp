/*
 * Hides secrets in text and in JSON: Redacted walks nested arrays and objects and passes strings
 * under a secret key to Masked.
 */
#include "common/redact.h"

namespace common {

namespace {

constexpr size_t kShown = 2;  // characters kept at each end

bool IsSecretKey(const std::string& key) { return key == "sn" || key == "sign"; }

}  // namespace

std::string Masked(std::string_view secret) {
  // Up to 8 characters are hidden whole, as the four shown would be half or more; 9 characters
  // show four and hide five.
  if (secret.size() <= 4 * kShown) return std::string(secret.size(), '*');
  std::string masked(secret);
  masked.replace(kShown, secret.size() - 2 * kShown, secret.size() - 2 * kShown, '*');
  return masked;
}

nlohmann::ordered_json Redacted(nlohmann::ordered_json value) {
  if (value.is_array()) {
    for (auto& item : value) item = Redacted(std::move(item));
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (IsSecretKey(key) && item.is_string()) {
        item = Masked(item.get<std::string>());
      } else {
        item = Redacted(std::move(item));
      }
    }
  }
  return value;
}

}  // namespace common
