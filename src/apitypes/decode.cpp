/*
 * Reads single fields of a parsed JSON object into typed variables. Each reader looks its key up
 * through one helper that treats a missing key and a null alike, checks the JSON type before
 * converting, and assigns last, so a throw leaves the field with its earlier value. Both integer
 * widths share one template, which also checks the range.
 */
#include "apitypes/decode.h"

#include <limits>
#include <stdexcept>

namespace apitypes {
namespace {

[[noreturn]] void wrongType(const char* key, const char* want, const nlohmann::json& got) {
  // type_name() says "number" for integers and fractions alike, so 1.5 under an integer key is
  // reported as "a fraction" instead.
  throw std::invalid_argument(base::Sprintf("cannot read \"%s\": want %s, got %s", key, want,
                                            got.is_number_float() ? "a fraction" : got.type_name()));
}

// The value under `key`, or null when there is none.
const nlohmann::json* find(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj`, so it holds only while `obj` lives unchanged.
  return &*it;
}

template <typename I>
void readInteger(const nlohmann::json& obj, const char* key, I& out) {
  const nlohmann::json* v = find(obj, key);
  if (v == nullptr) return;
  if (!v->is_number_integer()) wrongType(key, "an integer", *v);
  // The parser stores non-negative integers as unsigned, so those are compared as uint64_t: for an
  // int, 2147483648 fails there and -2147483649 on the signed side.
  const bool fits = v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<I>::max())
                                            : v->get<int64_t>() >= std::numeric_limits<I>::min() &&
                                                  v->get<int64_t>() <= std::numeric_limits<I>::max();
  if (!fits)
    throw std::invalid_argument(base::Sprintf("cannot read \"%s\": %s is out of range", key, v->dump().c_str()));
  out = v->get<I>();
}

}  // namespace

bool IsRecord(const nlohmann::json& j) {
  if (j.is_null()) return false;
  if (!j.is_object()) throw std::invalid_argument(base::Sprintf("want an object, got %s", j.type_name()));
  return true;
}

void ReadField(const nlohmann::json& obj, const char* key, std::string& out) {
  const nlohmann::json* v = find(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) wrongType(key, "a string", *v);
  out = v->get<std::string>();
}

void ReadField(const nlohmann::json& obj, const char* key, bool& out) {
  const nlohmann::json* v = find(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) wrongType(key, "a boolean", *v);
  out = v->get<bool>();
}

void ReadField(const nlohmann::json& obj, const char* key, int& out) { readInteger(obj, key, out); }

void ReadField(const nlohmann::json& obj, const char* key, int64_t& out) { readInteger(obj, key, out); }

void ReadField(const nlohmann::json& obj, const char* key, double& out) {
  const nlohmann::json* v = find(obj, key);
  if (v == nullptr) return;
  // Integers pass too: 5 reads as 5.0.
  if (!v->is_number()) wrongType(key, "a number", *v);
  out = v->get<double>();
}

}  // namespace apitypes
