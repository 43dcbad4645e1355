#include "units/size.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace units {
namespace {

struct UnitPair {
  std::string suffix;
  int64_t val;  // bits per unit
};

// One-letter and "iB" units are powers of 1024 of bytes, "B" units with a
// prefix powers of 1000 of bytes, "b" units with a prefix powers of 1000 of
// bits. Upper and lower case are distinct.
const UnitPair kUnitRows[] = {
    {"b", 1},
    {"B", 8},
    {"k", 8192},
    {"K", 8192},
    {"KB", 8000},
    {"KiB", 8192},
    {"Kb", 1000},
    {"Kb/s", 1000},
    {"Kbps", 1000},
    {"m", 8388608},
    {"M", 8388608},
    {"MB", 8000000},
    {"MiB", 8388608},
    {"Mb", 1000000},
    {"Mb/s", 1000000},
    {"Mbps", 1000000},
    {"g", 8589934592},
    {"G", 8589934592},
    {"GB", 8000000000},
    {"GiB", 8589934592},
    {"Gb", 1000000000},
    {"Gb/s", 1000000000},
    {"Gbps", 1000000000},
    {"t", 8796093022208},
    {"T", 8796093022208},
    {"TB", 8000000000000},
    {"TiB", 8796093022208},
};

struct UnitTable {
  std::map<std::string, int64_t, std::less<>> by_suffix;
  // Longest suffix first, so "10KiB" takes "KiB" rather than "B". Two
  // suffixes of equal length cannot both end one text, so their order is free.
  std::vector<UnitPair> by_length;
};

const UnitTable& Units() {
  static const UnitTable table = [] {
    UnitTable t;
    for (const UnitPair& row : kUnitRows) t.by_suffix.emplace(row.suffix, row.val);
    t.by_length.assign(std::begin(kUnitRows), std::end(kUnitRows));
    std::stable_sort(t.by_length.begin(), t.by_length.end(),
                     [](const UnitPair& a, const UnitPair& b) { return a.suffix.size() > b.suffix.size(); });
    return t;
  }();
  return table;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsNumberChar(char c) { return c == '.' || (c >= '0' && c <= '9'); }
// Includes the "p" of "bps", so that "1.5Gbps" reads like "1.5Gb/s".
bool IsUnitChar(char c) { return std::string_view("bBkKmMgGtTi/ps").find(c) != std::string_view::npos; }

// The digits and points of a text made of optional spaces, digits and
// points, unit letters and optional spaces; nullopt for any other text.
// Spaces, digits with points and unit letters share no character, so one
// greedy scan decides. Scanned by hand: std::regex recurses once per
// character and overflows the stack on texts as long as a command-line
// argument may be.
std::optional<std::string> NumberPart(const std::string& text) {
  size_t i = 0;
  const auto skip = [&](bool (*in)(char)) {
    const size_t start = i;
    while (i < text.size() && in(text[i])) ++i;
    return i - start;
  };
  skip(IsSpace);
  const size_t begin = i;
  if (skip(IsNumberChar) == 0) return std::nullopt;
  const size_t end = i;
  if (skip(IsUnitChar) == 0) return std::nullopt;
  skip(IsSpace);
  if (i != text.size()) return std::nullopt;
  return text.substr(begin, end - begin);
}

const UnitPair* LongestSuffixOf(const std::string& text) {
  for (const UnitPair& unit : Units().by_length) {
    if (text.ends_with(unit.suffix)) return &unit;
  }
  return nullptr;
}

// The whole text must be a finite decimal number; from_chars neither skips
// spaces nor depends on the locale.
std::optional<double> ParseDecimal(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Truncates toward zero; values beyond the int64 range saturate instead of
// being undefined.
int64_t TruncateToInt64(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return INT64_MAX;
  if (value < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

double Converted(int64_t bits, double divisor) {
  return bits > 0 ? static_cast<double>(bits) / divisor : static_cast<double>(bits);
}

// printf's "%.*g", except that a negative precision prints the fewest digits
// that read back as the same number, in exponent form from 1e+06 up or
// below 1e-04.
std::string FormatG(double value, int precision) {
  if (precision >= 0) return base::Sprintf("%.*g", precision, value);
  std::array<char, 64> buf;
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific).ptr;
  const std::string scientific(buf.data(), end);
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  end = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed).ptr;
  return std::string(buf.data(), end);
}

std::string HumanSize(double amount, double step, const std::array<const char*, 5>& unit_names, int precision) {
  size_t unit = 0;
  while (amount >= step && unit + 1 < unit_names.size()) {
    amount /= step;
    ++unit;
  }
  return FormatG(amount, precision) + unit_names[unit];
}

}  // namespace

double Size::Bit() const { return Converted(bits_, 1); }
double Size::Byte() const { return Converted(bits_, 8); }
double Size::Kb() const { return Converted(bits_, 1e3); }
double Size::KiB() const { return Converted(bits_, 0x1p13); }
double Size::Mb() const { return Converted(bits_, 1e6); }
double Size::MiB() const { return Converted(bits_, 0x1p23); }
double Size::Gb() const { return Converted(bits_, 1e9); }
double Size::GiB() const { return Converted(bits_, 0x1p33); }
double Size::TiB() const { return Converted(bits_, 0x1p43); }

bool Size::IsCommonDiskSize() const {
  constexpr int64_t kTenTiB = 10 * 8796093022208;
  return bits_ <= kTenTiB;
}

std::string Size::BinaryHumanSize(int precision) const {
  if (bits_ < 8) return std::to_string(bits_) + "b";
  return HumanSize(static_cast<double>(bits_) / 8, 1024, {"B", "KiB", "MiB", "GiB", "TiB"}, precision);
}

std::string Size::DecimalHumanSize(int precision) const {
  if (bits_ < 8) return std::to_string(bits_) + "b";
  return HumanSize(static_cast<double>(bits_) / 8, 1000, {"B", "kB", "MB", "GB", "TB"}, precision);
}

std::string Size::NetHumanSize(int precision) const {
  return HumanSize(static_cast<double>(bits_), 1000, {"b", "Kb", "Mb", "Gb", "Tb"}, precision);
}

std::ostream& operator<<(std::ostream& out, Size size) { return out << size.bits() << " bits"; }

base::Result<Size> ParseSize(const std::string& text) {
  const auto& by_suffix = Units().by_suffix;
  if (const auto it = by_suffix.find(text); it != by_suffix.end()) return Size(it->second);
  const std::optional<std::string> number = NumberPart(text);
  if (!number) return base::Errorf("bad format 1: %s", text.c_str());
  const UnitPair* unit = LongestSuffixOf(text);
  if (unit == nullptr) return Size(0);
  const std::optional<double> value = ParseDecimal(*number);
  if (!value) return base::Errorf("bad format 2: %s", number->c_str());
  return Size(TruncateToInt64(*value * static_cast<double>(unit->val)));
}

Size AsSize(double megabits) {
  return Size(TruncateToInt64(megabits < 0 ? megabits : megabits * 1e6));
}

}  // namespace units
