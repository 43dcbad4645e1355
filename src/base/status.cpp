/*
 * Formats printf-style text into strings in two passes, one to measure and one to write, and
 * builds error Status values from it.
 */
#include "base/status.h"

#include <cstdio>

namespace base {

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its va_list, so it works on a copy and leaves args for the writing
  // pass.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

const std::string& Status::message() const {
  // Static, so the reference returned for a success stays valid.
  static const std::string kEmpty;
  return message_ ? *message_ : kEmpty;
}

Status Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  return Status::Error(std::move(message));
}

}  // namespace base
