// Size: a signed count of bits, the one quantity type for bandwidths (bits
// per second) and block sizes, with parsing of texts like "100Mb" or "32KB",
// unit conversions and human formatting. A plain value; all functions are
// thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/status.h"

namespace units {

class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bits) : bits_(bits) {}

  constexpr int64_t bits() const { return bits_; }

  // Conversions. A value of zero or below comes back unconverted, so
  // Size(-16).Byte() is -16.
  double Bit() const;
  double Byte() const;
  double Kb() const;
  double KiB() const;
  double Mb() const;
  double MiB() const;
  double Gb() const;
  double GiB() const;
  double TiB() const;

  // At most 10 TiB.
  bool IsCommonDiskSize() const;

  // `precision` is a count of significant digits; a negative one means as
  // many as needed. Exponent form when the number is large or tiny ("1e+02Mb").
  std::string BinaryHumanSize(int precision) const;   // "31KiB"; below one byte "7b"
  std::string DecimalHumanSize(int precision) const;  // "32kB";  below one byte "7b"
  std::string NetHumanSize(int precision) const;      // "2.5Mb"

  friend constexpr auto operator<=>(Size, Size) = default;

 private:
  int64_t bits_ = 0;
};

std::ostream& operator<<(std::ostream& out, Size size);

// "100Mb" -> 100000000, "32KB" -> 256000, "Mbps" -> 1000000. A number whose
// text ends in no known unit (for example "10s" or "10Mb ") yields 0 without
// error; callers decide what a zero means to them.
base::Result<Size> ParseSize(const std::string& text);

// Megabits per second to a Size in bits per second, truncated toward zero.
// A negative value is truncated but not scaled.
Size AsSize(double megabits);

}  // namespace units
