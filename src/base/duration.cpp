#include "base/duration.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {
namespace {

__extension__ using Uint128 = unsigned __int128;

// Magnitudes are gathered unsigned so that the most negative duration,
// whose magnitude is one more than the largest positive one, still fits.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when their value exceeds kMaxMagnitude.
std::optional<uint64_t> TakeInteger(std::string_view& s) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kMaxMagnitude / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return value;
}

struct Fraction {
  uint64_t digits = 0;  // the fraction is digits / scale
  uint64_t scale = 1;
};

// Consumes the digits after a decimal point. Digits past the 19th are
// consumed but ignored: they are worth less than a nanosecond.
Fraction TakeFraction(std::string_view& s) {
  Fraction f;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (f.scale > UINT64_MAX / 10) continue;
    f.digits = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

std::string_view TakeUnit(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
  const std::string_view unit = s.substr(0, i);
  s.remove_prefix(i);
  return unit;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  const Status invalid = Errorf("invalid duration \"%s\"", text.c_str());
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;

  Uint128 total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid;
    const size_t before_integer = s.size();
    const std::optional<uint64_t> integer = TakeInteger(s);
    if (!integer) return invalid;
    const bool has_integer = s.size() != before_integer;
    Fraction fraction;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_fraction = s.size();
      fraction = TakeFraction(s);
      has_fraction = s.size() != before_fraction;
    }
    if (!has_integer && !has_fraction) return invalid;

    const std::string_view unit_text = TakeUnit(s);
    if (unit_text.empty()) return Errorf("missing unit in duration \"%s\"", text.c_str());
    const std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return Errorf("unknown unit \"%s\" in duration \"%s\"", std::string(unit_text).c_str(), text.c_str());
    }

    // Exact integer arithmetic, so that 1.5h is 5400 s to the nanosecond;
    // 128 bits hold any integer part times any unit.
    total += Uint128{*integer} * *unit + Uint128{fraction.digits} * *unit / fraction.scale;
    if (total > kMaxMagnitude) return invalid;
  }
  if (negative) {
    if (total == kMaxMagnitude) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total == kMaxMagnitude) return invalid;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace base
