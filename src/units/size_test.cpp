/*
 * Table tests for Size: parsing texts into bits, converting bits to units, formatting them for
 * people and scaling megabits. The parse tables fix both accepted values and exact error texts,
 * including which of the two parse stages rejects an input. Conversions and formats are called
 * through member function pointers, so one loop serves many methods.
 */
#include "units/size.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace units {
namespace {

struct ParseCase {
  std::string input;
  // Compared only when want_error is empty; error rows put 0 here as a filler.
  int64_t want_bits;
  std::string want_error;  // empty: success
};

TEST(ParseSizeTest, Table) {
  // "bad format 1" means the text lacks the shape of number then unit letters, as in "10 Mb",
  // where a space follows the digits. "bad format 2" means the shape fits but the number does not
  // parse: "1..5M" passes the scan and then stops at the second point. The longest matching suffix
  // sets the factor, so "10KiB" is 10 * 8192 = 81920, while "10kB" matches only "B" and gives 10 *
  // 8 = 80.
  const std::vector<ParseCase> cases = {
      {"100Mb", 100000000, ""},
      {"100MB", 800000000, ""},
      {"100M", 838860800, ""},
      {"32KB", 256000, ""},
      {"1.5Gbps", 1500000000, ""},
      {"10Mb/s", 10000000, ""},
      {"10Kbps", 10000, ""},
      {"10KiB", 81920, ""},
      {"2TiB", 17592186044416, ""},
      {"3TB", 24000000000000, ""},
      {".5M", 4194304, ""},
      {"5.M", 41943040, ""},
      // Ends in the suffix "b": there is no terabit unit.
      {"1Tb", 1, ""},
      {"10kb", 10, ""},
      {"10kB", 80, ""},
      // The product is truncated toward zero.
      {"1.9b", 1, ""},
      {"1.99999B", 15, ""},
      {" 10Mb", 10000000, ""},
      {"\t10Mb", 10000000, ""},
      // Trailing spaces, or a pattern match ending in no unit, give 0 and no error.
      {"10Mb ", 0, ""},
      {"10s", 0, ""},
      {"10i", 0, ""},
      {"10p", 0, ""},
      // A unit alone is read from the table.
      {"Mbps", 1000000, ""},
      {"Mb", 1000000, ""},
      {"B", 8, ""},
      {"100", 0, "bad format 1: 100"},
      {"abc", 0, "bad format 1: abc"},
      {"Mb10", 0, "bad format 1: Mb10"},
      {"", 0, "bad format 1: "},
      {"-5Mb", 0, "bad format 1: -5Mb"},
      {"1e3Mb", 0, "bad format 1: 1e3Mb"},
      {"10 Mb", 0, "bad format 1: 10 Mb"},
      {"1..5M", 0, "bad format 2: 1..5"},
      {"1.2.3Gb", 0, "bad format 2: 1.2.3"},
      {".M", 0, "bad format 2: ."},
      {" ..Kb/s", 0, "bad format 2: .."},
  };
  for (const ParseCase& c : cases) {
    const base::Result<Size> got = ParseSize(c.input);
    if (c.want_error.empty()) {
      // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
      // The streamed message is evaluated only when the assertion fails.
      ASSERT_TRUE(got.ok()) << "input: \"" << c.input << "\" error: " << got.message();
      EXPECT_EQ(got->bits(), c.want_bits) << "input: \"" << c.input << "\"";
    } else {
      ASSERT_FALSE(got.ok()) << "input: \"" << c.input << "\" got: " << *got;
      EXPECT_EQ(got.message(), c.want_error) << "input: \"" << c.input << "\"";
    }
  }
}

// `n` copies of `c`. Out of line, so that GCC 12 does not follow the
// lengths into the copies below and report false overflows.
[[gnu::noinline]] std::string Repeat(size_t n, char c) { return std::string(n, c); }

// A command-line argument may be up to 128 KiB long.
TEST(ParseSizeTest, TextsAsLongAsAnArgument) {
  // 131072 characters, enough to expose a parser that recurses once per character.
  const size_t n = 128 << 10;
  // Leading zeros do not change the value, but 131072 ones exceed the range of a double and fail
  // as format 2. In the run of K only the last one counts as the suffix, giving 1 * 8192. Trailing
  // spaces hide the unit, so that row gives 0.
  const std::vector<ParseCase> cases = {
      {Repeat(n, '0') + "1Mb", 1000000, ""},
      {Repeat(n, '1') + "Mb", 0, "bad format 2: " + Repeat(n, '1')},
      {Repeat(n, ' ') + "1Mb" + Repeat(n, ' '), 0, ""},
      {"1" + Repeat(n, 'K'), 8192, ""},
      {Repeat(n, '.') + "Mb", 0, "bad format 2: " + Repeat(n, '.')},
      {Repeat(n, '1') + "x", 0, "bad format 1: " + Repeat(n, '1') + "x"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ParseCase& c = cases[i];
    const base::Result<Size> got = ParseSize(c.input);
    if (c.want_error.empty()) {
      // The message may repeat the whole input, so only its first 40 characters are printed.
      ASSERT_TRUE(got.ok()) << "case " << i << " error: " << got.message().substr(0, 40);
      EXPECT_EQ(got->bits(), c.want_bits) << "case " << i;
    } else {
      ASSERT_FALSE(got.ok()) << "case " << i << " got: " << *got;
      // EXPECT_TRUE on the comparison keeps a failure from printing both long strings, as
      // EXPECT_EQ would.
      EXPECT_TRUE(got.message() == c.want_error) << "case " << i;
    }
  }
}

TEST(ParseSizeTest, ProductBeyondInt64Saturates) {
  // About 1e20 * 8e12 = 8e32 bits, far above 2^63, so the result is clamped instead of being an
  // undefined cast.
  const base::Result<Size> got = ParseSize("99999999999999999999TB");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->bits(), INT64_MAX);
}

struct ConversionCase {
  int64_t bits;
  // A pointer to a const conversion method, called on a Size built from bits.
  double (Size::*convert)() const;
  const char* name;
  double want;
};

TEST(SizeTest, Conversions) {
  const std::vector<ConversionCase> cases = {
      {256000, &Size::Bit, "Bit", 256000},
      {256000, &Size::Byte, "Byte", 32000},
      {1500, &Size::Kb, "Kb", 1.5},
      {8192, &Size::KiB, "KiB", 1},
      {2500000, &Size::Mb, "Mb", 2.5},
      {8388608 * 3, &Size::MiB, "MiB", 3},
      {2500000000, &Size::Gb, "Gb", 2.5},
      {8589934592 / 2, &Size::GiB, "GiB", 0.5},
      {8796093022208, &Size::TiB, "TiB", 1},
      // Zero and negative values come back unconverted.
      {0, &Size::Mb, "Mb", 0},
      {-5, &Size::Mb, "Mb", -5},
      {-16, &Size::Byte, "Byte", -16},
      {-8192, &Size::KiB, "KiB", -8192},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_DOUBLE_EQ((Size(c.bits).*c.convert)(), c.want) << "input: " << c.name << " of " << c.bits;
  }
}

TEST(SizeTest, IsCommonDiskSizeUpToTenTiB) {
  // 10 * 8796093022208 = 87960930222080 is the last value accepted; one bit more is refused. Only
  // the upper bound is checked, so -1 passes.
  EXPECT_TRUE(Size(87960930222080).IsCommonDiskSize());
  EXPECT_FALSE(Size(87960930222081).IsCommonDiskSize());
  EXPECT_TRUE(Size(-1).IsCommonDiskSize());
}

struct FormatCase {
  int64_t bits;
  std::string (Size::*format)(int) const;
  const char* name;
  // Significant digits, not decimal places; negative asks for the fewest that read back exactly.
  int precision;
  std::string want;
};

TEST(SizeTest, HumanFormats) {
  // The unit is chosen before rounding: 999999 bits become 999.999Kb, below the step of 1000, and
  // two digits then round that to 1e+03. Binary and decimal sizes start from bytes, so 256000 bits
  // are 32000 bytes, or 31.25KiB, shown as 31KiB with two digits. Negative amounts never reach the
  // step and stay in bits. The largest unit has no successor, so 8000Tb keeps growing there.
  const std::vector<FormatCase> cases = {
      {100000000, &Size::NetHumanSize, "Net", 2, "1e+02Mb"},
      {2500000, &Size::NetHumanSize, "Net", 2, "2.5Mb"},
      // Rounds up to 1000 but stays in the unit it was measured in.
      {999999, &Size::NetHumanSize, "Net", 2, "1e+03Kb"},
      {8000000000000000, &Size::NetHumanSize, "Net", 4, "8000Tb"},
      {-2500000, &Size::NetHumanSize, "Net", 2, "-2.5e+06b"},
      {256000, &Size::BinaryHumanSize, "Binary", 2, "31KiB"},
      {7, &Size::BinaryHumanSize, "Binary", 2, "7b"},
      {8, &Size::BinaryHumanSize, "Binary", 2, "1B"},
      {0, &Size::BinaryHumanSize, "Binary", 2, "0b"},
      {-5, &Size::BinaryHumanSize, "Binary", 2, "-5b"},
      {8796093022208000, &Size::BinaryHumanSize, "Binary", 2, "1e+03TiB"},
      {256000, &Size::DecimalHumanSize, "Decimal", 4, "32kB"},
      {7, &Size::DecimalHumanSize, "Decimal", 4, "7b"},
      {12345678, &Size::DecimalHumanSize, "Decimal", 4, "1.543MB"},
      {0, &Size::NetHumanSize, "Net", 2, "0b"},
      // Negative precision: as many digits as needed.
      {256000, &Size::BinaryHumanSize, "Binary", -1, "31.25KiB"},
      {123456789, &Size::NetHumanSize, "Net", -1, "123.456789Mb"},
      {8000000000000000000, &Size::NetHumanSize, "Net", -1, "8e+06Tb"},
      {1234567000000000000, &Size::NetHumanSize, "Net", -1, "1.234567e+06Tb"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ((Size(c.bits).*c.format)(c.precision), c.want)
        << "input: " << c.name << "HumanSize(" << c.precision << ") of " << c.bits;
  }
}

TEST(AsSizeTest, MegabitsToBits) {
  // 0.0000025 megabits are 2.5 bits and truncate to 2; 1e30 is beyond int64_t even before scaling
  // and saturates.
  const std::vector<std::pair<double, int64_t>> cases = {
      {100, 100000000}, {1.5, 1500000}, {0, 0}, {0.0000025, 2},
      // Negative values are truncated, not scaled.
      {-2.7, -2}, {-100, -100},
      {1e30, INT64_MAX},
  };
  for (const auto& [megabits, want] : cases) {
    EXPECT_EQ(AsSize(megabits).bits(), want) << "input: " << megabits;
  }
}

}  // namespace
}  // namespace units
