// Reading records from JSON the way the dispatch service's answers are
// read: unknown keys are ignored, missing and null ones leave the field as it
// was, and a value of the wrong JSON type is an error. The record packages'
// from_json functions are built from ReadField. Thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace apitypes {

// False for null (nothing to read); throws std::invalid_argument unless `j`
// is an object.
bool IsRecord(const nlohmann::json& j);

// Each throws std::invalid_argument naming `key` when the value's type (or,
// for integers, its range) does not fit.
void ReadField(const nlohmann::json& obj, const char* key, std::string& out);
void ReadField(const nlohmann::json& obj, const char* key, bool& out);
void ReadField(const nlohmann::json& obj, const char* key, int& out);
void ReadField(const nlohmann::json& obj, const char* key, int64_t& out);
void ReadField(const nlohmann::json& obj, const char* key, double& out);

// A code stored as its integer.
template <typename E>
  requires std::is_enum_v<E>
void ReadField(const nlohmann::json& obj, const char* key, E& out) {
  auto code = static_cast<std::underlying_type_t<E>>(out);
  ReadField(obj, key, code);
  out = E{code};
}

// A nested record or an array of records, through their from_json.
template <typename T>
  requires std::is_class_v<T>
void ReadField(const nlohmann::json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    it->get_to(out);
  } catch (const std::exception& e) {
    throw std::invalid_argument(base::Sprintf("cannot read \"%s\": %s", key, e.what()));
  }
}

// Fills `out` from the JSON text; a null document leaves it as it was.
// Syntax and type errors come back as the error text.
template <typename T>
base::Status Decode(std::string_view text, T& out) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_null()) doc.get_to(out);
    return {};
  } catch (const std::exception& e) {
    return base::Status::Error(e.what());
  }
}

}  // namespace apitypes
