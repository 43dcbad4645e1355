/*
 * Checks how a context reads two flag sets, one for the command and one for the app. The fixture
 * parses an argument list into each set, and every test then builds its own context over them.
 * Values are compared as text, so that one table can hold cases of all kinds.
 */
#include "cli/context.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cli {
namespace {

enum class Reader { kString, kBool, kInt, kInt64, kFloat64 };

// std::to_string prints a double with six decimals, so 0.5 becomes "0.500000" in the table.
std::string Read(const Context& ctx, Reader reader, const std::string& name) {
  switch (reader) {
    case Reader::kString:
      return ctx.String(name);
    case Reader::kBool:
      return ctx.Bool(name) ? "true" : "false";
    case Reader::kInt:
      return std::to_string(ctx.Int(name));
    case Reader::kInt64:
      return std::to_string(ctx.Int64(name));
    case Reader::kFloat64:
      return std::to_string(ctx.Float64(name));
  }
  return "";
}

// The command owns a copy of "json" that it leaves at its default, while the
// app's copy was written: the command's default must win.
class ContextTest : public testing::Test {
 protected:
  ContextTest()
      : command_({BoolFlag("json", false, ""), IntFlag("count", 4, ""), Int64Flag("big", 8, ""),
                  StringFlag("who", "me", ""), Float64Flag("rate", 0.5, "")}),
        app_({BoolFlag("json", false, ""), StringFlag("only_app", "", ""),
              IntFlag("app_count", 1, "")}) {
    // The word cmd ends the app's options as a command name would. In the command's list, a and b
    // are left as positional arguments.
    EXPECT_TRUE(app_.Parse({"--json", "--only_app=x", "--app_count=5", "cmd"}).ok());
    EXPECT_TRUE(command_.Parse({"--who", "you", "a", "b"}).ok());
  }

  FlagSet command_;
  FlagSet app_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ContextTest, ReadsCommandFirstThenApp) {
  const Context ctx(command_, app_, out_, err_);
  struct Case {
    Reader reader;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Reader::kBool, "json", "false"},
      {Reader::kInt, "count", "4"},
      {Reader::kInt64, "big", "8"},
      {Reader::kString, "who", "you"},
      {Reader::kFloat64, "rate", "0.500000"},
      {Reader::kString, "only_app", "x"},
      {Reader::kInt, "app_count", "5"},
      // Unknown names and other kinds read as zero values.
      {Reader::kString, "missing", ""},
      {Reader::kBool, "missing", "false"},
      {Reader::kInt, "big", "0"},
      {Reader::kInt64, "count", "0"},
      {Reader::kString, "json", ""},
      {Reader::kFloat64, "count", "0.000000"},
      {Reader::kBool, "who", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(ctx, c.reader, c.name), c.want) << "input: " << c.name;
  }
}

// Only who was written for the command: count stayed at its default, json was written in the app's
// list alone, and only_app is no option of the command.
TEST_F(ContextTest, IsSetOnlyForTheCommandsOwnArguments) {
  const Context ctx(command_, app_, out_, err_);
  EXPECT_TRUE(ctx.IsSet("who"));
  EXPECT_FALSE(ctx.IsSet("count"));
  EXPECT_FALSE(ctx.IsSet("json"));
  EXPECT_FALSE(ctx.IsSet("only_app"));
  EXPECT_EQ(ctx.Args(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace cli
