/*
 * Checks whole runs of an app: the exit status, both output streams, and which actions ran with
 * which arguments. The fixture builds one app with three commands: one records its call, one
 * always fails and one has no action. Tests go through the fixture's Run, which adds a program
 * name and starts with an empty record each time. Some tests edit the app before a run; gtest
 * builds a new fixture for each test, so the edits do not spread.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing_util/args.h"

namespace cli {
namespace {

using testing_util::JoinArgs;

// The text's last line, without its line feed; "" when it does not end in one.
std::string LastLine(const std::string& text) {
  if (!text.ends_with('\n')) return "";
  // For "a\nb\n" the final line feed is cut off, rfind gives 1 and the result is "b". Without the
  // cut, rfind would find the final line feed and the result would be empty.
  const std::string lines = text.substr(0, text.size() - 1);
  return lines.substr(lines.rfind('\n') + 1);  // npos + 1 is 0: a single line
}

// The initial -1 is not a status that App::Run returns, so an unfilled result cannot be taken for
// a run.
struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ran;  // "<command> <args...>" for each action run
};

class AppTest : public testing::Test {
 protected:
  // The values cover edges of routing and help: a version of two lines, a hidden option, a value
  // named in back quotes, an empty positional text (no warning about late options) and a null
  // action. The command "run" must stay first, since a later test changes commands[0].
  AppTest() {
    app_.name = "prog";
    app_.usage = "does things";
    app_.usage_text = "prog [options] <command>";
    app_.version = "1.2\nsecond line";
    app_.flags = {StringFlag("g", "", "a global")};
    app_.commands = {
        Command{.name = "run",
                .usage = "runs",
                .usage_text = "prog run [options] <what>",
                .positional = "<what>",
                .flags = {IntFlag("count", 1, "run `<n>` times"),
                          Hidden(StringFlag("secret", "", "not shown")),
                          WithAlias(BoolFlag("fast", false, "go fast"), "f"),
                          StringFlag("label", "x", "a label")},
                .action = Record("run")},
        Command{.name = "fail",
                .usage = "always fails",
                .usage_text = "",
                .positional = "",
                .flags = {},
                .action = [](const Context&) { return base::Errorf("boom %d", 7); }},
        Command{.name = "bare", .usage = "", .usage_text = "", .positional = "", .flags = {}, .action = nullptr},
    };
  }

  // The lambda holds the fixture's address and writes to ran_, so it must not outlive the fixture.
  // Arguments follow the name after single spaces, as in "run a b".
  Action Record(const std::string& name) {
    return [this, name](const Context& ctx) {
      std::string line = name;
      for (const auto& a : ctx.Args()) line += " " + a;
      ran_.push_back(line);
      ctx.Out() << "ran " << name << "\n";
      return base::Status();
    };
  }

  // Clearing ran_ first makes the result hold just this call's actions. The program path differs
  // from the app's name on purpose: expected messages start with "prog", so they must come from
  // the name and not from argv[0].
  RunOutput Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/prog"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out;
    std::ostringstream err;
    ran_.clear();
    const int status = app_.Run(argv, out, err);
    return {status, out.str(), err.str(), ran_};
  }

  App app_;
  std::vector<std::string> ran_;
};

TEST_F(AppTest, RoutesArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;   // empty: nothing checked
    std::string err_has;   // how err starts; empty: err must be empty
    std::string err_last;  // err's last line, which says what is wrong
    std::vector<std::string> ran;
  };
  const std::string app_help = "NAME:\n   prog - does things\n";
  const std::string run_help = "NAME:\n   prog run - runs\n";
  const std::string version = "prog version 1.2\nsecond line\n";
  const std::vector<Case> cases = {
      {{}, 0, app_help, "", "", {}},
      {{"--help"}, 0, app_help, "", "", {}},
      {{"-h", "run"}, 0, app_help, "", "", {}},
      {{"help"}, 0, app_help, "", "", {}},
      {{"help", "run"}, 0, run_help, "", "", {}},
      {{"run", "--help"}, 0, run_help, "", "", {}},
      {{"run", "-h", "a"}, 0, run_help, "", "", {}},
      {{"bare", "x"}, 0, "NAME:\n   prog bare\n", "", "", {}},
      {{"--version"}, 0, version, "", "", {}},
      {{"-v", "run"}, 0, version, "", "", {}},
      {{"run"}, 0, "ran run\n", "", "", {"run"}},
      // Options after the positional arguments are positional too: one
      // warning names them, before anything the action says.
      {{"run", "a", "--fast", "b"}, 0, "", "prog: ignoring --fast: options go before <what>\n",
       "prog: ignoring --fast: options go before <what>", {"run a --fast b"}},
      {{"run", "a", "-f", "--count=2", "--nope"}, 0, "ran run\n",
       "prog: ignoring -f --count=2: options go before <what>\n",
       "prog: ignoring -f --count=2: options go before <what>", {"run a -f --count=2 --nope"}},
      {{"run", "--", "--fast"}, 0, "", "", "", {"run --fast"}},
      {{"fail", "a", "--help"}, 1, "", "boom 7\n", "boom 7", {}},
      {{"--g", "x", "run", "-f", "--count=2", "--", "-a"}, 0, "", "", "", {"run -a"}},
      {{"run", "-secret", "s", "a"}, 0, "", "", "", {"run a"}},
      {{"fail"}, 1, "", "boom 7\n", "boom 7", {}},
      {{"nope"}, 1, "", "prog: no such command \"nope\"", "prog: no such command \"nope\", see 'prog help'", {}},
      {{"help", "nope"}, 1, "", "prog: no such command \"nope\"", "prog: no such command \"nope\", see 'prog help'",
       {}},
      // Malformed options: the help, then the error as the last line.
      {{"--nope", "run"}, 1, "", app_help, "Incorrect Usage: flag provided but not defined: -nope", {}},
      {{"run", "--count"}, 1, "", run_help, "Incorrect Usage: flag needs an argument: -count", {}},
      {{"run", "--fast=maybe"}, 1, "", run_help,
       "Incorrect Usage: invalid value \"maybe\" for flag -fast: not a boolean", {}},
  };
  for (const Case& c : cases) {
    const RunOutput got = Run(c.args);
    EXPECT_EQ(got.status, c.status) << "input: " << JoinArgs(c.args) << "\nerr: " << got.err;
    // An empty out_has is found in any text, so this check passes for the cases that leave it
    // empty.
    EXPECT_NE(got.out.find(c.out_has), std::string::npos)
        << "input: " << JoinArgs(c.args) << "\nout: " << got.out;
    // A case without err_has demands silence on err. The others fix its start and its last line,
    // as the rest of a help page may stand between the two.
    if (c.err_has.empty()) {
      EXPECT_EQ(got.err, "") << "input: " << JoinArgs(c.args);
    } else {
      EXPECT_EQ(got.err.find(c.err_has), 0u) << "input: " << JoinArgs(c.args) << "\nerr: " << got.err;
      EXPECT_EQ(LastLine(got.err), c.err_last) << "input: " << JoinArgs(c.args) << "\nerr: " << got.err;
    }
    EXPECT_EQ(got.ran, c.ran) << "input: " << JoinArgs(c.args);
  }
}

// Clearing the version removes both the option and the VERSION section of the help.
TEST_F(AppTest, VersionIsOnlyOfferedWhenSet) {
  app_.version.clear();
  const RunOutput got = Run({"--version"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(LastLine(got.err), "Incorrect Usage: flag provided but not defined: -version") << got.err;
  EXPECT_EQ(Run({}).out.find("VERSION"), std::string::npos);
}

// The three runs show the lookup order for g. First only the app has it, so "from-app" is read.
// Then the command gets its own g, whose unwritten default hides the app's written value. Last,
// the command's own g is written and gives "y".
TEST_F(AppTest, CommandReadsGlobalOnlyWhenItHasNoCopy) {
  std::string seen;
  app_.commands[0].action = [&](const Context& ctx) {
    seen = ctx.String("g") + "|" + ctx.String("label");
    return base::Status();
  };
  ASSERT_EQ(Run({"--g=from-app", "run"}).status, 0);
  EXPECT_EQ(seen, "from-app|x");
  app_.commands[0].flags.push_back(StringFlag("g", "own-default", ""));
  ASSERT_EQ(Run({"--g=from-app", "run"}).status, 0);
  EXPECT_EQ(seen, "own-default|x");
  ASSERT_EQ(Run({"run", "--g=y", "--label=z"}).status, 0);
  EXPECT_EQ(seen, "y|z");
}

// Fixes the exact layout. Descriptions start three spaces after the longest left entry: "--label
// value" has 13 characters, so the 11 of "--count <n>" are followed by five spaces. The hidden
// option is absent, the back-quoted <n> replaces the word value, and false or empty defaults are
// not shown.
TEST_F(AppTest, HelpPages) {
  EXPECT_EQ(Run({"help", "run"}).out,
            "NAME:\n"
            "   prog run - runs\n"
            "\n"
            "USAGE:\n"
            "   prog run [options] <what>\n"
            "\n"
            "OPTIONS:\n"
            "   --count <n>     run <n> times (default: 1)\n"
            "   --fast, -f      go fast\n"
            "   --label value   a label (default: \"x\")\n"
            "   --help, -h      show help\n");
  EXPECT_EQ(Run({}).out,
            "NAME:\n"
            "   prog - does things\n"
            "\n"
            "USAGE:\n"
            "   prog [options] <command>\n"
            "\n"
            "VERSION:\n"
            "   1.2\n"
            "   second line\n"
            "\n"
            "COMMANDS:\n"
            "   run    runs\n"
            "   fail   always fails\n"
            "   bare\n"
            "   help   show the help of the app, or of the command named after it\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   -g value        a global\n"
            "   --help, -h      show help\n"
            "   --version, -v   print the version\n");
}

}  // namespace
}  // namespace cli
