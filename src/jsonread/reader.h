// Reading records out of JSON, for every document the tool takes in (the
// dispatch service's answers, node list files, the network description
// file, the reports a collector receives): unknown keys are ignored,
// missing and null ones leave the field as it was, and a value of the wrong
// JSON type is an error naming where it sits ("multi_line[0].UseCount:
// expected integer, got number"). A record type is read by a function
//   void ReadRecord(const jsonread::Object& in, T& out)
// in its own namespace, built from Object::Read. Thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace jsonread {

// A value that does not fit the field it belongs to; the text says where.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "expected <want>, got <JSON type>", after `path` when there is one.
[[noreturn]] void Mismatch(const std::string& path, const char* want, const nlohmann::json& got);

// Each reads a non-null `value` found at `path` into `out`, or throws Error.
void ReadValue(const nlohmann::json& value, const std::string& path, std::string& out);
void ReadValue(const nlohmann::json& value, const std::string& path, bool& out);
void ReadValue(const nlohmann::json& value, const std::string& path, int& out);
void ReadValue(const nlohmann::json& value, const std::string& path, int64_t& out);
void ReadValue(const nlohmann::json& value, const std::string& path, double& out);
// A code stored as its integer.
template <typename E>
  requires std::is_enum_v<E>
void ReadValue(const nlohmann::json& value, const std::string& path, E& out);
// A nested record, through its ReadRecord.
template <typename T>
  requires std::is_class_v<T>
void ReadValue(const nlohmann::json& value, const std::string& path, T& out);
// An array, replacing `out`; a null element reads as a default one.
template <typename T>
void ReadValue(const nlohmann::json& value, const std::string& path, std::vector<T>& out);

// One JSON object whose keys are read into a record's fields.
class Object {
 public:
  // Throws Error unless `value` is an object. `path` says where it sits in
  // the document, for error texts; "" for the document itself.
  Object(const nlohmann::json& value, std::string path);

  // Reads `key` into `out`; leaves `out` when the key is missing or null.
  template <typename T>
  void Read(const char* key, T& out) const {
    const auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return;
    ReadValue(*it, Where(key), out);
  }

 private:
  std::string Where(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const nlohmann::json& value_;
  std::string path_;
};

template <typename E>
  requires std::is_enum_v<E>
void ReadValue(const nlohmann::json& value, const std::string& path, E& out) {
  auto code = static_cast<std::underlying_type_t<E>>(out);
  ReadValue(value, path, code);
  out = E{code};
}

template <typename T>
  requires std::is_class_v<T>
void ReadValue(const nlohmann::json& value, const std::string& path, T& out) {
  ReadRecord(Object(value, path), out);
}

template <typename T>
void ReadValue(const nlohmann::json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) Mismatch(path, "array", value);
  out.assign(value.size(), T{});
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_null()) ReadValue(value[i], path + "[" + std::to_string(i) + "]", out[i]);
  }
}

// Fills `out` from the JSON text; a null document leaves it as it was.
// Syntax errors and values that do not fit come back as the error text.
template <typename T>
base::Status Decode(std::string_view text, T& out) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_null()) ReadValue(doc, "", out);
    return {};
  } catch (const std::exception& e) {
    return base::Status::Error(e.what());
  }
}

}  // namespace jsonread
