/*
 * Exercises Marshal on values built in memory: which numbers it refuses, how the two layouts look,
 * and whether strings and doubles survive a round trip. The layout test compares exact text, while
 * the round-trip tests parse the output again and so do not depend on how characters are escaped
 * or digits are chosen.
 */
#include "types/json_text.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace types {
namespace {

using nlohmann::ordered_json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MarshalTest, RejectsNumbersJSONCannotHold) {
  struct Case {
    std::string name;
    ordered_json value;
    std::string want_err;
  };
  // The bad number sits at the top level, then behind a finite sibling, then three levels down
  // through an object, an array and another object, so the search must recurse through both
  // container kinds.
  const std::vector<Case> cases = {
      {"NaN", kNaN, "unsupported value: NaN"},
      {"+Inf inside an object", ordered_json{{"a", 1.5}, {"b", kInf}}, "unsupported value: +Inf"},
      {"-Inf deep in an array", ordered_json{{"a", ordered_json::array({1, ordered_json{{"c", -kInf}}})}},
       "unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The check runs before any text is written, so compact and indented calls must fail alike.
    for (int indent : {-1, 2}) {
      const base::Result<std::string> text = Marshal(c.value, indent);
      ASSERT_FALSE(text.ok()) << "input: " << c.name << " indent " << indent;
      EXPECT_EQ(text.message(), c.want_err) << "input: " << c.name << " indent " << indent;
    }
  }
}

TEST(MarshalTest, Layout) {
  // The keys are not in alphabetical order, which shows that insertion order is kept. The empty
  // object stays {} even when indented.
  const ordered_json value = {{"z", 1}, {"a", ordered_json::array({2.5, nullptr})}, {"e", ordered_json::object()}};
  struct Case {
    int indent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-1, R"({"z":1,"a":[2.5,null],"e":{}})"},
      {2, "{\n  \"z\": 1,\n  \"a\": [\n    2.5,\n    null\n  ],\n  \"e\": {}\n}"},
  };
  for (const Case& c : cases) {
    const base::Result<std::string> text = Marshal(value, c.indent);
    ASSERT_TRUE(text.ok()) << "input: indent " << c.indent << ": " << text.message();
    EXPECT_EQ(*text, c.want) << "input: indent " << c.indent;
  }
}

// Messages carry peers' error texts: whatever they hold must come back
// unchanged, or as U+FFFD where they are not UTF-8.
TEST(MarshalTest, TextsReadBack) {
  struct Case {
    std::string input;
    std::string want_read;
  };
  // Quotes, backslashes and control characters must be escaped to be valid JSON, yet read back as
  // they were. The lone byte 0xff is not UTF-8 and comes back as the three bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"<a href=\"x\">&amp;</a>", "<a href=\"x\">&amp;</a>"},
      {"back\\slash, tab\t, new\nline, bell\x07", "back\\slash, tab\t, new\nline, bell\x07"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    const base::Result<std::string> text = Marshal(ordered_json{{"Message", c.input}});
    ASSERT_TRUE(text.ok()) << "input: " << c.input << ": " << text.message();
    EXPECT_EQ(ordered_json::parse(*text).at("Message").get<std::string>(), c.want_read) << "input: " << c.input;
  }
}

TEST(MarshalTest, DoublesReadBackExactly) {
  // 0.1 and 1.0 / 3 have no exact binary form, so they come back equal only if enough digits are
  // written; 1e-7 and 1e21 cover small and large exponents.
  const std::vector<double> values = {0, 8000000, 0.1, 1.0 / 3, 123456789.123, 1e-7, 1e21, -2.5};
  for (double v : values) {
    // Braces around a single double make a one-element array, hence the [0] when reading back.
    const base::Result<std::string> text = Marshal(ordered_json{v});
    ASSERT_TRUE(text.ok()) << "input: " << v;
    EXPECT_EQ(ordered_json::parse(*text)[0].get<double>(), v) << "input: " << v << " text: " << *text;
  }
}

}  // namespace
}  // namespace types
