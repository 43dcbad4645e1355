/*
 * Builds the real command tree with NewApp and runs it in-process, with stub actions that record
 * or check what they can read from their context. Tables of rows state the name, kind and default
 * of each option in order of declaration, and the tests compare the tree and the values seen by
 * the actions with them. The fixture installs a known report URL in the settings before each test,
 * because NewApp takes a default from there, and puts the old settings back afterwards. A new or
 * changed option needs the same change in the tables.
 */
#include "cmd/app.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build/build.h"
#include "settings/settings.h"
#include "testing_util/args.h"

namespace cmd {
namespace {

using cli::FlagKind;
using cli::FlagValue;

using testing_util::JoinArgs;

std::string Show(const FlagValue& value) {
  std::ostringstream out;
  std::visit([&](const auto& v) { out << v; }, value);
  return out.str();
}

// Picks the accessor that fits the kind and wraps the result in a FlagValue, so one comparison
// serves options of every kind.
FlagValue Read(const cli::Context& ctx, FlagKind kind, const std::string& name) {
  switch (kind) {
    case FlagKind::kString:
      return ctx.String(name);
    case FlagKind::kInt:
      return ctx.Int(name);
    case FlagKind::kInt64:
      return ctx.Int64(name);
    case FlagKind::kFloat64:
      return ctx.Float64(name);
    case FlagKind::kBool:
      return ctx.Bool(name);
  }
  // Reached only with a kind outside the cases above.
  return {};
}

struct RunOutput {
  // Differs from 0 and 1, the two statuses these tests expect.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real command tree with `action` standing in for both commands.
RunOutput RunApp(const std::vector<std::string>& args, const cli::Action& action) {
  // The program name takes the first place, as in main: {"tx"} is run as {"speedtest", "tx"}.
  std::vector<std::string> argv = {"speedtest"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  // Both commands get the same action, so the action can't tell which of them was run. The tree is
  // built anew for each run, with the settings installed at that moment.
  const int status = NewApp(action, action).Run(argv, out, err);
  return {status, out.str(), err.str()};
}

// `default_value` must hold the type that belongs to `kind`. Whole numbers are written as
// int64_t{...}, which both integer kinds use.
struct OptionRow {
  std::string name;
  FlagKind kind;
  FlagValue default_value;
};

// AppTest puts it into the settings, and GlobalRows expects it back as the default of
// `report_url`.
const std::string kReportUrl = "http://127.0.0.1:9/o_iaas_line_network_bandwidth";

// The order must match GlobalFlags, because the names are compared as lists. Aliases aren't
// listed; PositionRulesAndAliases covers those.
std::vector<OptionRow> GlobalRows() {
  return {
      {"s", FlagKind::kString, "pelt-netd"},
      {"report_url", FlagKind::kString, kReportUrl},
      {"bind_ip", FlagKind::kString, ""},
      {"bind_nic", FlagKind::kString, ""},
      {"stat_nic", FlagKind::kString, ""},
      {"stat", FlagKind::kInt, int64_t{1}},
      {"direct_v2", FlagKind::kString, ""},
      {"verbose", FlagKind::kBool, false},
      {"quiet", FlagKind::kBool, false},
      {"json", FlagKind::kBool, false},
      {"bw_percent", FlagKind::kInt64, int64_t{100}},
      {"nicAInterval", FlagKind::kInt, int64_t{0}},
      {"ipproto", FlagKind::kString, ""},
  };
}

// Contains the hidden `url` as well, since hiding affects the help and not the parsing.
std::vector<OptionRow> TxRows() {
  return {
      {"bs", FlagKind::kString, "32KB"},
      {"networkV2Json", FlagKind::kString, ""},
      {"useFileBw", FlagKind::kBool, true},
      {"direct", FlagKind::kString, ""},
      {"url", FlagKind::kString, ""},
      {"count", FlagKind::kInt, int64_t{0}},
      {"enableRateUpdate", FlagKind::kBool, false},
      {"maxDropRate", FlagKind::kFloat64, 0.05},
      {"mode", FlagKind::kInt, int64_t{0}},
      {"protocol", FlagKind::kInt, int64_t{0}},
  };
}

// `mode`, `count`, `bs`, `url` and `networkV2Json` also occur in TxRows, some with another kind or
// default, so the two tables can't be merged.
std::vector<OptionRow> RxRows() {
  return {
      {"bs", FlagKind::kString, "32KB"},
      {"count", FlagKind::kInt, int64_t{0}},
      {"networkV2Json", FlagKind::kString, "/etc/korvel/k8s_network.json"},
      {"min_div_max", FlagKind::kFloat64, 1.0},
      {"hiptime", FlagKind::kInt, int64_t{9}},
      {"total_bw", FlagKind::kString, ""},
      {"mode", FlagKind::kString, "remoteUrl"},
      {"url", FlagKind::kString, ""},
      {"line_bw", FlagKind::kString, ""},
      {"duration", FlagKind::kString, ""},
      {"use_network_file_bw", FlagKind::kBool, false},
      {"config", FlagKind::kString, ""},
  };
}

// A value other than the default, as written after "=" and as read back.
// The 64-bit value does not fit in 32 bits.
std::pair<std::string, FlagValue> OtherValue(const OptionRow& row) {
  switch (row.kind) {
    case FlagKind::kString:
      // Includes the name, so a value that ends up in the wrong text option is noticed: `bs` gets
      // "v-bs" and `url` gets "v-url".
      return {"v-" + row.name, "v-" + row.name};
    case FlagKind::kInt:
      return {"-7", int64_t{-7}};
    case FlagKind::kInt64:
      return {"9000000000", int64_t{9000000000}};
    case FlagKind::kFloat64:
      return {"2.5", 2.5};
    case FlagKind::kBool:
      // A boolean has one other value, the opposite of its default: `useFileBw` gets "false" and
      // `json` gets "true". The pair type is spelled out because both branches must have the same
      // type.
      return std::get<bool>(row.default_value) ? std::pair<std::string, FlagValue>{"false", false}
                                               : std::pair<std::string, FlagValue>{"true", true};
  }
  return {};
}

// The settings are shared by the whole process, so they are saved and restored around each test.
// The destructor also runs when an assertion has ended the test early.
class AppTest : public testing::Test {
 protected:
  AppTest() : saved_(settings::Current()) {
    // Changes a copy, which leaves `saved_` as it was for the destructor and keeps all other
    // settings.
    settings::Settings s = saved_;
    s.report_url = kReportUrl;
    settings::Install(s);
  }
  ~AppTest() override { settings::Install(saved_); }

  settings::Settings saved_;
};

TEST_F(AppTest, CommandsHaveTheirOptionsThenTheGlobalOnes) {
  // The actions may be empty here, as the tree is inspected and not run.
  const cli::App app = NewApp(nullptr, nullptr);
  std::vector<std::string> globals;
  for (const cli::Flag& f : app.flags) globals.push_back(f.name);
  std::vector<std::string> want_globals;
  for (const OptionRow& row : GlobalRows()) want_globals.push_back(row.name);
  EXPECT_EQ(globals, want_globals);

  // An ASSERT, because the lines below index both commands and must not be reached with fewer.
  ASSERT_EQ(app.commands.size(), 2u);
  for (const auto& [command, rows] : {std::pair{app.commands[0], TxRows()},
                                      std::pair{app.commands[1], RxRows()}}) {
    std::vector<std::string> names;
    for (const cli::Flag& f : command.flags) names.push_back(f.name);
    std::vector<std::string> want;
    for (const OptionRow& row : rows) want.push_back(row.name);
    // A command lists its own options first, then all global ones in the order of the app.
    want.insert(want.end(), want_globals.begin(), want_globals.end());
    EXPECT_EQ(names, want) << "command: " << command.name;
  }
  // Ties the positions to the names: index 0 was compared with TxRows, index 1 with RxRows.
  EXPECT_EQ(app.commands[0].name, "tx");
  EXPECT_EQ(app.commands[1].name, "rx");
}

// Every option reaches the action with its default, and a written value
// comes through the accessor of the option's kind.
TEST_F(AppTest, EveryOptionReachesTheAction) {
  // Runs each command twice, once bare and once with every option written. With 13 global options
  // that makes 23 for `tx` and 25 for `rx`.
  for (const auto& [command, own] : {std::pair{"tx", TxRows()}, std::pair{"rx", RxRows()}}) {
    std::vector<OptionRow> rows = own;
    for (const OptionRow& row : GlobalRows()) rows.push_back(row);

    // The command name goes first, since a global option before it wouldn't reach the action.
    std::vector<std::string> written = {command};
    for (const OptionRow& row : rows) {
      // The form with "=" is needed for booleans, which don't take the next argument, and it suits
      // the others too, as in "--count=-7".
      written.push_back("--" + row.name + "=" + OtherValue(row).first);
    }

    for (const bool write : {false, true}) {
      const std::vector<std::string> args = write ? written : std::vector<std::string>{command};
      // Counted because the checks sit inside the action: if it were not called, none of them
      // would run and the test would pass unnoticed.
      int calls = 0;
      const RunOutput run = RunApp(args, [&](const cli::Context& ctx) {
        ++calls;
        for (const OptionRow& row : rows) {
          const FlagValue want = write ? OtherValue(row).second : row.default_value;
          const FlagValue got = Read(ctx, row.kind, row.name);
          EXPECT_EQ(got, want) << "input: " << JoinArgs(args) << " option: " << row.name
                               << " got: " << Show(got) << " want: " << Show(want);
          // The bare run expects every option to be unset, the other expects every one to be set,
          // so a default is told from a written value.
          EXPECT_EQ(ctx.IsSet(row.name), write)
              << "input: " << JoinArgs(args) << " option: " << row.name;
        }
        // A default Status means success and leads to status 0.
        return base::Status();
      });
      EXPECT_EQ(run.status, 0) << "input: " << JoinArgs(args) << "\nerr: " << run.err;
      EXPECT_EQ(calls, 1) << "input: " << JoinArgs(args);
    }
  }
}

// Each case reads one option and all positionals. `--json tx` gives false, because the command has
// its own `json` whose default wins; `tx --json` gives true. `-d2 nodes.json` is the alias "d2",
// not "d" with the value "2". "--" lets "-1" through as a positional, and `--useFileBw false`
// leaves "false" among them with the option still true.
TEST_F(AppTest, PositionRulesAndAliases) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    FlagKind kind;
    FlagValue want;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"tx", "100Mb", "10m", "--json"}, "json", FlagKind::kBool, false,
       {"100Mb", "10m", "--json"}},
      {{"tx", "--json", "100Mb", "10m"}, "json", FlagKind::kBool, true, {"100Mb", "10m"}},
      {{"--json", "tx", "100Mb", "10m"}, "json", FlagKind::kBool, false, {"100Mb", "10m"}},
      {{"--quiet", "tx", "1", "2"}, "quiet", FlagKind::kBool, false, {"1", "2"}},
      {{"tx", "--quiet", "1", "2"}, "quiet", FlagKind::kBool, true, {"1", "2"}},
      {{"-V", "rx"}, "verbose", FlagKind::kBool, false, {}},
      {{"rx", "-V"}, "verbose", FlagKind::kBool, true, {}},
      {{"--stat=5", "tx"}, "stat", FlagKind::kInt, int64_t{1}, {}},
      {{"tx", "--useFileBw", "1", "2"}, "useFileBw", FlagKind::kBool, true, {"1", "2"}},
      {{"tx", "--useFileBw", "false", "1", "2"}, "useFileBw", FlagKind::kBool, true,
       {"false", "1", "2"}},
      {{"tx", "--useFileBw=false", "1", "2"}, "useFileBw", FlagKind::kBool, false, {"1", "2"}},
      {{"tx", "-d", "old.json", "1", "2"}, "direct", FlagKind::kString, "old.json", {"1", "2"}},
      {{"tx", "-d2", "nodes.json", "1", "2"}, "direct_v2", FlagKind::kString, "nodes.json",
       {"1", "2"}},
      {{"rx", "--d2=nodes.json"}, "direct_v2", FlagKind::kString, "nodes.json", {}},
      {{"rx", "-c", "conf"}, "config", FlagKind::kString, "conf", {}},
      {{"tx", "--url", "http://127.0.0.1:1/d", "1", "2"}, "url", FlagKind::kString,
       "http://127.0.0.1:1/d", {"1", "2"}},
      {{"tx", "--mode", "1", "--", "-1", "2"}, "mode", FlagKind::kInt, int64_t{1}, {"-1", "2"}},
      {{"rx", "--mode", "cdn"}, "mode", FlagKind::kString, "cdn", {}},
  };
  for (const Case& c : cases) {
    // Filled by the action through the captured references. RunApp returns after the run has
    // ended, so the locals outlive their use.
    FlagValue got;
    std::vector<std::string> positional;
    const RunOutput run = RunApp(c.args, [&](const cli::Context& ctx) {
      got = Read(ctx, c.kind, c.name);
      positional = ctx.Args();
      return base::Status();
    });
    EXPECT_EQ(run.status, 0) << "input: " << JoinArgs(c.args) << "\nerr: " << run.err;
    EXPECT_EQ(got, c.want) << "input: " << JoinArgs(c.args) << " got: " << Show(got);
    EXPECT_EQ(positional, c.positional) << "input: " << JoinArgs(c.args);
  }
}

// Options written after the bandwidth and duration stay positional, and
// the run says once, on standard error, which ones it ignores.
TEST_F(AppTest, OptionsAfterThePositionalArgumentsAreNamedAsIgnored) {
  // `ignored` holds the late options as the warning prints them, joined by single spaces. `json`
  // is the value that the action should see.
  struct Case {
    std::vector<std::string> args;
    std::string ignored;  // "": no warning
    bool json;
  };
  // Values of late options aren't named: in `10Mb --bs 64KB 9s -json=true` the warning lists "--bs
  // -json=true" and leaves out "64KB". Things that are not declared options, "-5" and `--nope`,
  // cause no warning, and neither does anything behind a "--" that comes before the positionals.
  const std::vector<Case> cases = {
      {{"tx", "10Mb", "9s", "--json"}, "--json", false},
      {{"tx", "10Mb", "--bs", "64KB", "9s", "-json=true"}, "--bs -json=true", false},
      {{"rx", "10Mb", "--json", "-V"}, "--json -V", false},
      {{"tx", "--json", "10Mb", "9s"}, "", true},
      {{"tx", "10Mb", "9s", "-5", "--nope"}, "", false},
      {{"tx", "--mode", "1", "--", "-1", "--json"}, "", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the check below fails if the action isn't
    // called.
    bool json = !c.json;
    const RunOutput run = RunApp(c.args, [&](const cli::Context& ctx) {
      json = ctx.Bool("json");
      return base::Status();
    });
    EXPECT_EQ(run.status, 0) << "input: " << JoinArgs(c.args);
    EXPECT_EQ(json, c.json) << "input: " << JoinArgs(c.args);
    // Without ignored options standard error must be empty, so this also catches warnings that
    // shouldn't be there.
    const std::string warning =
        c.ignored.empty() ? ""
                          : "speedtest: ignoring " + c.ignored + ": options go before the bandwidth and duration\n";
    EXPECT_EQ(run.err, warning) << "input: " << JoinArgs(c.args);
  }
}

TEST_F(AppTest, HiddenUrlIsOnlyLeftOutOfTxHelp) {
  // Help has to end the run before the action. If the action ran, its error would turn the status
  // of `tx --help` into 1.
  const auto never = [](const cli::Context&) { return base::Errorf("must not run"); };
  // The two pages are requested in different ways, by the option and by the `help` command, so
  // both are exercised.
  const RunOutput tx = RunApp({"tx", "--help"}, never);
  const RunOutput rx = RunApp({"help", "rx"}, never);
  EXPECT_EQ(tx.status, 0);
  EXPECT_EQ(tx.out.find("--url"), std::string::npos) << tx.out;
  EXPECT_NE(tx.out.find("--useFileBw "), std::string::npos) << tx.out;
  // Shows that `url` is hidden for `tx` alone. "value" stands in the help because the usage text
  // of this option has no back-quoted word.
  EXPECT_NE(rx.out.find("--url value"), std::string::npos) << rx.out;
  EXPECT_NE(tx.out.find("--bind_ip <ip> "), std::string::npos) << tx.out;
  // The line break right after the text shows that an empty default adds no "(default: ...)" note.
  EXPECT_NE(tx.out.find(" bind_ip local <ip> for all connections (overwrite other config)\n"),
            std::string::npos)
      << tx.out;
}

TEST_F(AppTest, VersionPrintsThreeLines) {
  // The version is printed without calling an action, so empty ones will do.
  const RunOutput run = RunApp({"--version"}, nullptr);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "speedtest version " + std::string(build::Version) + "\nBuild Time: " +
                         std::string(build::DateStr) + "\nGit Hash: " +
                         std::string(build::GitHash) + "\n");
}

TEST_F(AppTest, ActionErrorEndsWithStatusOne) {
  // An error returned by an action is printed as it is, with a line break added. The help and the
  // words "Incorrect Usage" don't appear, as they belong to errors in the options.
  const RunOutput run = RunApp({"tx", "100Mb"}, [](const cli::Context&) {
    return base::Errorf("invaild duration");
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "invaild duration\n");
}

}  // namespace
}  // namespace cmd
