/*
 * Checks JSON values strictly against the type of the field they go to and throws Error on a
 * mismatch. The integer overloads share one range check; Decode in the header catches what is
 * thrown here.
 */
#include "jsonread/reader.h"

#include <limits>

namespace jsonread {
namespace {

template <typename I>
void readInteger(const nlohmann::json& value, const std::string& path, I& out) {
  if (!value.is_number_integer()) Mismatch(path, "integer", value);
  // The parser stores non-negative integers as unsigned, so those are compared as uint64_t:
  // 9223372036854775808 exceeds the int64_t maximum and is refused instead of wrapping to a
  // negative number. Negative ones are compared as int64_t.
  const bool fits = value.is_number_unsigned()
                        ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<I>::max())
                        : value.get<int64_t>() >= std::numeric_limits<I>::min() &&
                              value.get<int64_t>() <= std::numeric_limits<I>::max();
  if (!fits) throw Error(path + ": integer out of range");
  out = value.get<I>();
}

}  // namespace

void Mismatch(const std::string& path, const char* want, const nlohmann::json& got) {
  const std::string prefix = path.empty() ? "" : path + ": ";
  throw Error(prefix + "expected " + want + ", got " + got.type_name());
}

// value_ is a reference, so the JSON must outlive the Object.
Object::Object(const nlohmann::json& value, std::string path) : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) Mismatch(path_, "object", value_);
}

void ReadValue(const nlohmann::json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) Mismatch(path, "string", value);
  out = value.get<std::string>();
}

void ReadValue(const nlohmann::json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) Mismatch(path, "boolean", value);
  out = value.get<bool>();
}

void ReadValue(const nlohmann::json& value, const std::string& path, int& out) { readInteger(value, path, out); }

void ReadValue(const nlohmann::json& value, const std::string& path, int64_t& out) {
  readInteger(value, path, out);
}

void ReadValue(const nlohmann::json& value, const std::string& path, double& out) {
  // Integers pass too, so 3 reads as 3.0, whereas readInteger refuses 3.0.
  if (!value.is_number()) Mismatch(path, "number", value);
  out = value.get<double>();
}

}  // namespace jsonread
