/*
 * Runs ParseDuration over one table and compares either the exact nanosecond count or the exact
 * error text. The rows cover accepted spellings, truncated fractions, both int64 limits and the
 * three kinds of error. The loop at the end picks its checks by whether a row expects an error, so
 * a new case needs only a new row.
 */
#include "base/duration.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

struct DurationCase {
  std::string input;
  // Not looked at in rows that expect an error; those put 0 here.
  int64_t want_ns;
  std::string want_error;  // empty: success
};

constexpr int64_t kSecond = 1'000'000'000;

TEST(ParseDurationTest, Table) {
  // The longest limit row adds up to 2562047 * 3600 + 47 * 60 + 16.854775808 =
  // 9223372036.854775808 s, which is 2^63 ns and fits only with the minus sign. "2562047h1h" has
  // two parts that fit alone but not as a sum. In "1.5.5s" the number ends at the second dot,
  // where a unit should stand, so the unit is missing rather than unknown.
  const std::vector<DurationCase> cases = {
      {"10m", 600 * kSecond, ""},
      {"90s", 90 * kSecond, ""},
      {"1h30m", 5400 * kSecond, ""},
      {"1.5h", 5400 * kSecond, ""},
      {"2h45m30.5s", 9930 * kSecond + kSecond / 2, ""},
      {"-2s", -2 * kSecond, ""},
      {"+5s", 5 * kSecond, ""},
      {".5s", kSecond / 2, ""},
      {"1.s", kSecond, ""},
      {"0", 0, ""},
      {"+0", 0, ""},
      {"-0", 0, ""},
      {"0s", 0, ""},
      {"100ms", kSecond / 10, ""},
      {"3us", 3000, ""},
      {"3\u00b5s", 3000, ""},
      {"3\u03bcs", 3000, ""},
      {"7ns", 7, ""},
      {"1ns1ns", 2, ""},
      // Fractions are exact, and truncated below a nanosecond.
      {"1.000000001s", 1000000001, ""},
      {"0.1ns", 0, ""},
      {"0.3333333333333333333h", 1199999999999, ""},
      {"1.00000000000000000000000009h", 3600 * kSecond, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"-2562047h47m16.854775808s", INT64_MIN, ""},
      {"", 0, "invalid duration \"\""},
      {"-", 0, "invalid duration \"-\""},
      {"s", 0, "invalid duration \"s\""},
      {".s", 0, "invalid duration \".s\""},
      {"--1s", 0, "invalid duration \"--1s\""},
      {"9223372036854775808ns", 0, "invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", 0, "invalid duration \"-9223372036854775809ns\""},
      {"2562048h", 0, "invalid duration \"2562048h\""},
      {"2562047h1h", 0, "invalid duration \"2562047h1h\""},
      {"99999999999999999999s", 0, "invalid duration \"99999999999999999999s\""},
      {"1", 0, "missing unit in duration \"1\""},
      {"00", 0, "missing unit in duration \"00\""},
      {"1h30", 0, "missing unit in duration \"1h30\""},
      {"1.5.5s", 0, "missing unit in duration \"1.5.5s\""},
      {"1x", 0, "unknown unit \"x\" in duration \"1x\""},
      {"1hh", 0, "unknown unit \"hh\" in duration \"1hh\""},
      {"1 s", 0, "unknown unit \" s\" in duration \"1 s\""},
      {"5S", 0, "unknown unit \"S\" in duration \"5S\""},
      // A unit runs up to the next digit or dot, so a sign inside is part of it.
      {"1s+", 0, "unknown unit \"s+\" in duration \"1s+\""},
      {"1s-2s", 0, "unknown unit \"s-\" in duration \"1s-2s\""},
  };
  for (const DurationCase& c : cases) {
    const Result<std::chrono::nanoseconds> got = ParseDuration(c.input);
    if (c.want_error.empty()) {
      // ASSERT rather than EXPECT: reading the value of a failed Result throws, so the test has to
      // stop here.
      ASSERT_TRUE(got.ok()) << "input: \"" << c.input << "\" error: " << got.message();
      EXPECT_EQ(got->count(), c.want_ns) << "input: \"" << c.input << "\"";
    } else {
      // The streamed count is evaluated only when the assertion fails, which is just when a value
      // exists.
      ASSERT_FALSE(got.ok()) << "input: \"" << c.input << "\" got: " << got->count();
      EXPECT_EQ(got.message(), c.want_error) << "input: \"" << c.input << "\"";
    }
  }
}

}  // namespace
}  // namespace base
