/*
 * Checks a whole JSON tree for non-finite numbers before writing it, so a failure yields an error
 * and never partial text.
 */
#include "types/json_text.h"

#include <cmath>

namespace types {
namespace {

// Empty when every number in `value` is finite.
std::string firstUnsupported(const nlohmann::ordered_json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return "";
  }
  if (!value.is_structured()) return "";
  // Depth first in stored order, so the first bad number found is the one named.
  for (const auto& item : value) {
    std::string bad = firstUnsupported(item);
    if (!bad.empty()) return bad;
  }
  return "";
}

}  // namespace

base::Result<std::string> Marshal(const nlohmann::ordered_json& value, int indent) {
  const std::string bad = firstUnsupported(value);
  if (!bad.empty()) return base::Errorf("unsupported value: %s", bad.c_str());
  // With the default strict handler, dump would throw on invalid UTF-8.
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace types
