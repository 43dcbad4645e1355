// Runs the built program as a child process.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing_util/args.h"
#include "testing_util/program.h"
#include "testing_util/temp_dir.h"

namespace cmd {
namespace {

using testing_util::JoinArgs;

// Each test gets its own temporary directory and starts the program with two environment variables
// that point into it. The settings path is read at the time of the call, so a test can change
// `settings_` first.
class ProgramTest : public testing::Test {
 protected:
  // Keeps the program away from the host's settings and files.
  testing_util::ProgramRun RunSpeedtest(const std::vector<std::string>& args) {
    // The path of the program is the first element, and the arguments of the test follow it.
    std::vector<std::string> argv = {testing_util::BinPath("speedtest")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_util::RunProgram(
        argv, {{"SPEEDTEST_SETTINGS", settings_}, {"SPEEDTEST_HOST_ROOT", dir_.path()}});
  }

  testing_util::TempDir dir_;
  // Must stay below `dir_`, whose path it uses: members are initialized in the order of
  // declaration. The file is not created, and the program is expected to run without it.
  std::string settings_ = dir_.path() + "/no-settings.json";
};

TEST_F(ProgramTest, VersionPrintsThreeLines) {
  const testing_util::ProgramRun run = RunSpeedtest({"-v"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(run.out.rfind("speedtest version ", 0), 0u) << run.out;
  const size_t build_time = run.out.find("\nBuild Time: ");
  const size_t git_hash = run.out.find("\nGit Hash: ");
  EXPECT_NE(build_time, std::string::npos) << run.out;
  EXPECT_GT(git_hash, build_time) << run.out;
  // The first line break after the "Git Hash" line has to be the last character, so no fourth line
  // follows.
  EXPECT_EQ(run.out.find('\n', git_hash + 1), run.out.size() - 1) << run.out;
}

// Running without arguments counts as a request for help, not as misuse: status 0, with the text
// on standard output.
TEST_F(ProgramTest, NoArgumentsPrintsHelp) {
  const testing_util::ProgramRun run = RunSpeedtest({});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("speedtest <tx/rx> [options] <bandwidth> <duration>"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("COMMANDS:"), std::string::npos) << run.out;
}

TEST_F(ProgramTest, MisuseEndsWithStatusOne) {
  // An unknown option of the app, an unknown one of a command, a missing value and a value that
  // isn't a number.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {"tx", "--nope", "1Mb", "1s"}, {"rx", "--count"}, {"tx", "--maxDropRate=x"}};
  for (const auto& args : cases) {
    const testing_util::ProgramRun run = RunSpeedtest(args);
    EXPECT_EQ(run.exit_status, 1) << "input: " << JoinArgs(args);
    // The help comes first; the last line says what is wrong.
    ASSERT_TRUE(run.err.ends_with("\n")) << "input: " << JoinArgs(args) << "\n" << run.err;
    // Starts the search before the final line break, so it finds the one that ends the line
    // before. Adding 1 gives the start of the last line, or 0 if there is just one line, as npos +
    // 1 wraps to 0.
    const size_t last = run.err.rfind('\n', run.err.size() - 2) + 1;
    EXPECT_EQ(run.err.find("Incorrect Usage: ", last), last) << "input: " << JoinArgs(args) << "\n" << run.err;
    EXPECT_NE(run.err.find("USAGE:"), std::string::npos) << "input: " << JoinArgs(args) << "\n" << run.err;
  }
  // An unknown command is checked separately: its message must quote the word, but need not start
  // with "Incorrect Usage: ".
  const testing_util::ProgramRun unknown = RunSpeedtest({"sx"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("\"sx\""), std::string::npos) << unknown.err;
}

// A test too short to measure, or beyond what the arithmetic holds, is
// refused before anything starts. A duration that passes lets validation go
// on to the block size, which fails instead.
TEST_F(ProgramTest, DurationsAndBandwidthsOutOfBoundsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Seeing this text means that bandwidth and duration were accepted. It is compared letter for
  // letter, spelling included.
  const std::string bad_bs = "'size_per_wirte' invaild: bad format 1: x\n";
  // Both helpers pass the bad block size "x", so no case gets as far as a real test. Here
  // bandwidth and duration are positionals; the helper for `rx` passes them as options.
  const auto tx = [](const std::string& bw, const std::string& dur) {
    return std::vector<std::string>{"tx", "--bs", "x", bw, dur};
  };
  const auto rx = [](const std::string& bw, const std::string& dur) {
    return std::vector<std::string>{"rx", "--bs", "x", "--bind_ip", "127.0.0.1", "--line_bw", bw, "--duration", dur};
  };
  // The cases sit on both sides of each limit: `tx` refuses 7.999s and accepts 8s, `rx` refuses 8s
  // and accepts 9s. A duration of "0" passes for `tx` despite the minimum. 100000000Gb is a
  // hundred times the largest bandwidth allowed, and 9223372036854775807ns is the largest int64_t,
  // about 292 years against the limit of 720h. The bandwidth error names 'total_bw' even where
  // `rx` was given `--line_bw`.
  const std::vector<Case> cases = {
      {tx("100Mb", "1s"), "'test_duration' invaild: 1s is too short to measure, give at least 8s\n"},
      {tx("100Mb", "7s"), "'test_duration' invaild: 7s is too short to measure, give at least 8s\n"},
      {tx("100Mb", "7.999s"), "'test_duration' invaild: 7.999s is too short to measure, give at least 8s\n"},
      {tx("100Mb", "8s"), bad_bs},
      {tx("100Mb", "0"), bad_bs},
      // The download test keeps its last second for the results.
      {rx("100Mb", "1s"), "'test_duration' invaild: 1s is too short to measure, give at least 9s\n"},
      {rx("100Mb", "7s"), "'test_duration' invaild: 7s is too short to measure, give at least 9s\n"},
      {rx("100Mb", "7.999s"), "'test_duration' invaild: 7.999s is too short to measure, give at least 9s\n"},
      {rx("100Mb", "8s"), "'test_duration' invaild: 8s is too short to measure, give at least 9s\n"},
      {rx("100Mb", "9s"), bad_bs},
      {tx("100000000Gb", "8s"), "'total_bw' invaild: 100000000Gb is out of range, give at most 1000000Gb\n"},
      {tx("1000000000Gb", "8s"), "'total_bw' invaild: 1000000000Gb is out of range, give at most 1000000Gb\n"},
      {tx("20Mb", "9223372036854775807ns"),
       "'test_duration' invaild: 9223372036854775807ns is out of range, give at most 720h\n"},
      {rx("100000000Gb", "9s"), "'total_bw' invaild: 100000000Gb is out of range, give at most 1000000Gb\n"},
      {rx("20Mb", "9223372036854775807ns"),
       "'test_duration' invaild: 9223372036854775807ns is out of range, give at most 720h\n"},
  };
  for (const Case& c : cases) {
    const testing_util::ProgramRun run = RunSpeedtest(c.args);
    EXPECT_EQ(run.exit_status, 1) << "input: " << JoinArgs(c.args);
    // Comparing the whole of standard error also shows that the first failed check ends
    // validation, since the bad block size isn't reported as well.
    EXPECT_EQ(run.err, c.error) << "input: " << JoinArgs(c.args);
    EXPECT_EQ(run.out, "") << "input: " << JoinArgs(c.args);
  }
}

// The warning comes before anything the command says; here the command
// refuses its block size, so the run ends at once.
TEST_F(ProgramTest, OptionsAfterTheDurationAreNamedAsIgnored) {
  const testing_util::ProgramRun run = RunSpeedtest({"tx", "--bs", "x", "100Mb", "8s", "--json"});
  EXPECT_EQ(run.exit_status, 1);
  // One comparison covers both lines and their order.
  EXPECT_EQ(run.err,
            "speedtest: ignoring --json: options go before the bandwidth and duration\n"
            "'size_per_wirte' invaild: bad format 1: x\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(ProgramTest, BadSettingsFileEndsWithStatusOne) {
  // Replaces the path set by the fixture before the program starts. Even `-v` has to fail, so the
  // settings are read before the version is printed.
  settings_ = dir_.Write("settings.json", "{not json");
  const testing_util::ProgramRun run = RunSpeedtest({"-v"});
  EXPECT_EQ(run.exit_status, 1);
  // The wording is left open; there just has to be a message.
  EXPECT_FALSE(run.err.empty());
  EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace
}  // namespace cmd
