// A logger's printf template, checked against the types of its arguments
// when the call compiles: a conversion that does not fit its argument, or a
// count that differs, is a compile error at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <type_traits>

namespace common {
namespace log_format {

enum class Kind { kInt, kFloat, kString, kPointer, kOther };

struct ArgKind {
  Kind kind;
  size_t size;  // of the value as varargs pass it (after promotion)
};

template <typename T>
consteval ArgKind KindOf() {
  if constexpr (std::is_integral_v<T>) {
    return {Kind::kInt, sizeof(T) < sizeof(int) ? sizeof(int) : sizeof(T)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {Kind::kFloat, sizeof(T) < sizeof(double) ? sizeof(double) : sizeof(T)};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {Kind::kString, 0};
  } else if constexpr (std::is_pointer_v<T>) {
    return {Kind::kPointer, 0};
  } else {
    return {Kind::kOther, 0};
  }
}

consteval bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The size of the integer a length modifier names; advances past it.
consteval size_t IntLength(std::string_view text, size_t& i) {
  if (text.substr(i, 2) == "hh" || text.substr(i, 2) == "ll") {
    i += 2;
    return text[i - 1] == 'h' ? sizeof(int) : sizeof(long long);
  }
  if (i < text.size()) {
    switch (text[i]) {
      case 'h': return ++i, sizeof(int);
      case 'l': return ++i, sizeof(long);
      case 'z': return ++i, sizeof(size_t);
      case 'j': return ++i, sizeof(intmax_t);
      case 't': return ++i, sizeof(ptrdiff_t);
      case 'L': return ++i, sizeof(long double);
    }
  }
  return 0;
}

consteval bool Fits(char conversion, size_t length, ArgKind arg) {
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      return arg.kind == Kind::kInt && arg.size == (length == 0 ? sizeof(int) : length);
    case 'c':
      return arg.kind == Kind::kInt && arg.size == sizeof(int) && length == 0;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return arg.kind == Kind::kFloat && arg.size == (length == sizeof(long double) ? length : sizeof(double));
    case 's':
      return arg.kind == Kind::kString && length == 0;
    case 'p':
      return arg.kind == Kind::kPointer && length == 0;
    default:
      return false;  // %n, and * widths, are not taken
  }
}

// Whether the conversions of `text` take exactly `args`, in order.
consteval bool Matches(std::string_view text, const ArgKind* args, size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i < text.size() && text[i] == '%') continue;
    while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos) ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && IsDigit(text[i])) ++i;
    }
    const size_t length = IntLength(text, i);
    if (i >= text.size() || next == count || !Fits(text[i], length, args[next])) return false;
    ++next;
  }
  return next == count;
}

// Not constexpr: reaching it stops the compile with its name in the error.
inline void template_does_not_fit_its_arguments() {}

}  // namespace log_format

// A log call's printf template for `Args`, and where the call stands.
// Without arguments the text is the message as it is.
template <typename... Args>
struct LogFormat {
  consteval LogFormat(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {
    if constexpr (sizeof...(Args) > 0) {
      constexpr log_format::ArgKind kinds[] = {log_format::KindOf<Args>()...};
      if (!log_format::Matches(text, kinds, sizeof...(Args))) log_format::template_does_not_fit_its_arguments();
    }
  }
  const char* text;
  std::source_location where;
};

}  // namespace common
