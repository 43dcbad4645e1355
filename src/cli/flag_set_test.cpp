/*
 * Feeds argument lists to FlagSet and compares the outcome with tables of expected values,
 * leftover positionals, late options and error texts. Every case builds a new FlagSet from
 * TestFlags, because parsing keeps its results in the set and values from one case would otherwise
 * reach the next. The tables therefore depend on the names, kinds, defaults and the one alias that
 * TestFlags declares. Failure messages carry the joined arguments, which tell the cases of one
 * loop apart.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing_util/args.h"

namespace cli {
namespace {

// Prints whichever alternative the value holds, for failure messages. A boolean comes out as 1 or
// 0, since the stream keeps its default format.
std::string Show(const FlagValue& value) {
  std::ostringstream out;
  std::visit([&](const auto& v) { out << v; }, value);
  return out.str();
}

using testing_util::JoinArgs;

// Covers each kind once, and booleans twice with opposite defaults: `--yes=false` can be told from
// the default only where that is true, `--on` only where it is false.
std::vector<Flag> TestFlags() {
  return {
      WithAlias(StringFlag("name", "anon", "the `<who>`"), "n"),
      IntFlag("count", 3, "how many"),
      Int64Flag("big", 0, "a large one"),
      Float64Flag("rate", 0.5, "a fraction"),
      BoolFlag("on", false, "off unless given"),
      BoolFlag("yes", true, "on unless turned off"),
  };
}

// An option missing from `set` is expected to be unset as well as to hold its default, so a case
// lists exactly what its arguments write.
struct ParseCase {
  std::vector<std::string> args;
  std::map<std::string, FlagValue> set;  // every other option keeps its default
  std::vector<std::string> positional;
};

// One dash and two are equal, and the last of repeated options wins. A boolean takes a value only
// after "=", so `-on false x` leaves "false" and "x" as positionals, while `--name --on` takes
// "--on" as the name. Parsing stops at the first positional, "-" and "" included. The first "--"
// is dropped, a second one is kept: `--on -- -- x` leaves "--" and "x".
TEST(FlagSetTest, ParsesOptionsAndPositionals) {
  const std::vector<ParseCase> cases = {
      {{}, {}, {}},
      {{"--name", "x"}, {{"name", "x"}}, {}},
      {{"-name", "x"}, {{"name", "x"}}, {}},
      {{"--name=x"}, {{"name", "x"}}, {}},
      {{"-n=x"}, {{"name", "x"}}, {}},
      {{"--n", "x", "rest"}, {{"name", "x"}}, {"rest"}},
      {{"--name="}, {{"name", ""}}, {}},
      {{"--name=a=b"}, {{"name", "a=b"}}, {}},
      {{"--name", "--on"}, {{"name", "--on"}}, {}},
      {{"--count", "-5"}, {{"count", int64_t{-5}}}, {}},
      {{"--count=+7"}, {{"count", int64_t{7}}}, {}},
      {{"--count", "1", "--count", "2"}, {{"count", int64_t{2}}}, {}},
      {{"--big", "9223372036854775807"}, {{"big", int64_t{9223372036854775807}}}, {}},
      {{"--rate", "0.25"}, {{"rate", 0.25}}, {}},
      {{"-rate=1e3"}, {{"rate", 1000.0}}, {}},
      {{"--on"}, {{"on", true}}, {}},
      {{"-on", "false", "x"}, {{"on", true}}, {"false", "x"}},
      {{"--yes=false"}, {{"yes", false}}, {}},
      {{"--yes=0"}, {{"yes", false}}, {}},
      {{"--yes=f"}, {{"yes", false}}, {}},
      {{"--yes=FALSE"}, {{"yes", false}}, {}},
      {{"--yes=False"}, {{"yes", false}}, {}},
      {{"--on=1"}, {{"on", true}}, {}},
      {{"--on=t"}, {{"on", true}}, {}},
      {{"--on=TRUE"}, {{"on", true}}, {}},
      {{"--on=True"}, {{"on", true}}, {}},
      {{"pos", "--on"}, {}, {"pos", "--on"}},
      {{"--on", "pos", "--count", "9"}, {{"on", true}}, {"pos", "--count", "9"}},
      {{"-", "--on"}, {}, {"-", "--on"}},
      {{"", "--on"}, {}, {"", "--on"}},
      {{"--", "--on"}, {}, {"--on"}},
      {{"--on", "--", "--", "x"}, {{"on", true}}, {"--", "x"}},
  };
  for (const ParseCase& c : cases) {
    FlagSet set(TestFlags());
    const base::Status status = set.Parse(c.args);
    ASSERT_TRUE(status.ok()) << "input: " << JoinArgs(c.args) << " error: " << status.message();
    EXPECT_EQ(set.Args(), c.positional) << "input: " << JoinArgs(c.args);
    // Goes over all declared options, not just the expected ones, so a value stored under the
    // wrong name is noticed.
    for (const ParsedFlag& f : set.flags()) {
      const auto it = c.set.find(f.flag.name);
      const bool expect_set = it != c.set.end();
      // Checked apart from the value, since an option written with its default value would look
      // untouched by value alone.
      EXPECT_EQ(f.set, expect_set) << "input: " << JoinArgs(c.args) << " option: " << f.flag.name;
      const FlagValue& want = expect_set ? it->second : f.flag.value;
      EXPECT_EQ(f.value, want) << "input: " << JoinArgs(c.args) << " option: " << f.flag.name
                               << " got: " << Show(f.value) << " want: " << Show(want);
    }
  }
}

// Only declared options count as late, in the spelling they were written with; "9" after
// `--count`, the unknown `--nope` and "-5" are passed over. A leading "--" marks what follows as
// intended, so nothing is named, but a "--" after "pos" is one more positional and `--on` behind
// it is named.
TEST(FlagSetTest, NamesTheOptionsWrittenAfterThePositionals) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--on", "pos"}, {}},
      {{"pos", "--on"}, {"--on"}},
      {{"pos", "-n=x", "--count", "9", "-on"}, {"-n=x", "--count", "-on"}},
      {{"pos", "--nope", "-5", "-", "---on", "--"}, {}},
      {{"--", "--on"}, {}},
      {{"pos", "--", "--on"}, {"--on"}},
  };
  for (const auto& [args, want] : cases) {
    FlagSet set(TestFlags());
    ASSERT_TRUE(set.Parse(args).ok()) << "input: " << JoinArgs(args);
    EXPECT_EQ(set.LateOptions(), want) << "input: " << JoinArgs(args);
  }
}

// Messages show the option with one dash however it was written, and by the alias if that was
// used. 9223372036854775808 is one more than the largest int64_t, hence "out of range" and not
// "not an integer".
TEST(FlagSetTest, ReportsMalformedOptions) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--on", "--nope", "pos"}, "flag provided but not defined: -nope"},
      {{"--count"}, "flag needs an argument: -count"},
      {{"--on", "-n"}, "flag needs an argument: -n"},
      {{"--count", "abc"}, "invalid value \"abc\" for flag -count: not an integer"},
      {{"--count="}, "invalid value \"\" for flag -count: not an integer"},
      {{"--count=1.5"}, "invalid value \"1.5\" for flag -count: not an integer"},
      {{"--big", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -big: out of range"},
      {{"--rate", "fast"}, "invalid value \"fast\" for flag -rate: not a number"},
      {{"--rate=0.5x"}, "invalid value \"0.5x\" for flag -rate: not a number"},
      {{"--on=yes"}, "invalid value \"yes\" for flag -on: not a boolean"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    FlagSet set(TestFlags());
    const base::Status status = set.Parse(args);
    EXPECT_FALSE(status.ok()) << "input: " << JoinArgs(args);
    EXPECT_EQ(status.message(), want) << "input: " << JoinArgs(args);
  }
}

// Comparing the pointers shows that name and alias lead to the same entry, not to equal copies.
// "nam" guards against matching by prefix.
TEST(FlagSetTest, FindsByNameOrAlias) {
  const FlagSet set(TestFlags());
  ASSERT_NE(set.Find("n"), nullptr);
  EXPECT_EQ(set.Find("n")->flag.name, "name");
  EXPECT_EQ(set.Find("name"), set.Find("n"));
  EXPECT_EQ(set.Find("nam"), nullptr);
}

}  // namespace
}  // namespace cli
