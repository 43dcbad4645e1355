/*
 * Checks option reading and line selection by running command lines through the command tree and
 * comparing values or error texts. Read captures what ReadOptions returns inside the command's
 * action, and the line tests hand that same Options to Lines, so flag defaults and file handling
 * are exercised together. The tables put a command line beside its expected outcome, and a
 * mismatch prints the input that caused it.
 */
#include "tx/options.h"

#include <gtest/gtest.h>

#include <optional>

#include "cmd/run_action.h"
#include "testing_util/temp_dir.h"

namespace tx {
namespace {

// Reads the options of "speedtest tx <args>" through the real command tree.
base::Result<Options> Read(const std::vector<std::string>& args) {
  // Stays empty unless the action runs, which tells a command line that never reached ReadOptions
  // from one that ReadOptions refused.
  std::optional<base::Result<Options>> got;
  const cmd::ActionRun run = cmd::RunWithAction("tx", args, [&](const cli::Context& ctx) {
    got = ReadOptions(ctx);
    // The action reports success even when ReadOptions failed: the outcome travels in got, not in
    // the run's status.
    return base::Status();
  });
  if (!got) return base::Errorf("no action ran: %s", run.err.c_str());
  return *got;
}

// Joins the arguments for failure messages. Each one is followed by a space, so {"100Mb", "10"}
// gives "100Mb 10 ", and callers append "-> " without a space of their own.
std::string Words(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

// Covers the two values that ReadOptions adjusts, a percentage of 0 that becomes 100 and a stat of
// -2 that becomes 1, beside values that pass through unchanged.
TEST(TxOptionsTest, ReadsValuesAndDefaults) {
  auto got = Read({"--bw_percent", "0", "--stat", "-2", "--count", "7", "100Mb", "1h30m"});
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->Bandwidth.bits(), 100000000);
  EXPECT_EQ(got->Duration, std::chrono::minutes(90));
  // No --bs is given, so this number comes from the flag's default. The same holds for UseFileBw
  // and MaxDropRate below: ReadFlags overwrites the initialisers in Options with what the flags
  // yield.
  EXPECT_EQ(got->BlockSize.bits(), 256000);
  EXPECT_EQ(got->BwPercent, 100);
  EXPECT_EQ(got->Stat, 1);
  EXPECT_EQ(got->Count, 7);
  EXPECT_TRUE(got->UseFileBw);
  EXPECT_DOUBLE_EQ(got->MaxDropRate, 0.05);
}

// The 8s minimum must not apply here. For a duration that is not positive, ReadOptions passes the
// duration itself as the lower bound, so -5s is compared with -5s and passes.
TEST(TxOptionsTest, ZeroAndNegativeDurationsPass) {
  for (const std::string dur : {"0", "-5s"}) {
    auto got = Read({"100Mb", dur});
    ASSERT_TRUE(got.ok()) << dur << " -> " << got.message();
    EXPECT_LE(got->Duration.count(), 0) << dur;
  }
}

// Pins the order of the checks as well as the texts. The second case asks for mode 2, names the
// protocol x and gives no arguments, yet the mode is what gets reported, because it is checked
// first.
TEST(TxOptionsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--mode", "2", "100Mb", "1m"}, "not support mode(2)"},
      {{"--mode", "2", "--ipproto", "x"}, "not support mode(2)"},
      {{"--ipproto", "IPV4", "100Mb", "1m"}, "not support ip proto:IPV4"},
      {{"--bw_percent", "101", "100Mb", "1m"}, "not support bwpercent(101)"},
      {{"--bw_percent", "-1", "100Mb", "1m"}, "not support bwpercent(-1)"},
      {{}, "must give <bw> and <dur>"},
      {{"100Mb"}, "must give <bw> and <dur>"},
      {{"", "1m"}, "must give <bw> and <dur>"},
      {{"100", "1m"}, "'total_bw' invaild: bad format 1: 100"},
      {{"1..5M", "1m"}, "'total_bw' invaild: bad format 2: 1..5"},
      {{"100Mb", "10"}, "'test_duration' invaild: missing unit in duration \"10\""},
      {{"--bs", "abc", "100Mb", "1m"}, "'size_per_wirte' invaild: bad format 1: abc"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.args);
    ASSERT_FALSE(got.ok()) << Words(c.args);
    EXPECT_EQ(got.message(), c.error) << Words(c.args);
  }
}

// Beyond these the rate times the percentage, or the deadline, overflows.
TEST(TxOptionsTest, BandwidthAndDurationBounds) {
  // Tries the limits from both sides: 720h passes and one nanosecond more fails, while 7.999s
  // falls just short of the 8s minimum. 9223372036854775807 is the largest signed 64-bit value, so
  // that case shows the check still holds at the end of the type.
  struct Case {
    std::string bw, dur;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1000000Gb", "720h", ""},
      {"1000000Gb", "-720h", ""},
      {"8s", "8s", ""},  // no unit: a bandwidth of 0
      {"100000000Gb", "8s", "'total_bw' invaild: 100000000Gb is out of range, give at most 1000000Gb"},
      {"1000000000Gb", "8s", "'total_bw' invaild: 1000000000Gb is out of range, give at most 1000000Gb"},
      {"99999999999999999999999TB", "8s",
       "'total_bw' invaild: 99999999999999999999999TB is out of range, give at most 1000000Gb"},
      {"20Mb", "9223372036854775807ns",
       "'test_duration' invaild: 9223372036854775807ns is out of range, give at most 720h"},
      {"20Mb", "720h0m0.000000001s",
       "'test_duration' invaild: 720h0m0.000000001s is out of range, give at most 720h"},
      {"20Mb", "-2562047h", "'test_duration' invaild: -2562047h is out of range, give at most 720h"},
      {"20Mb", "7.999s", "'test_duration' invaild: 7.999s is too short to measure, give at least 8s"},
      {"20Mb", "1ns", "'test_duration' invaild: 1ns is too short to measure, give at least 8s"},
  };
  for (const auto& c : cases) {
    auto got = Read({"--", c.bw, c.dur});  // a negative duration would read as an option
    const std::string input = c.bw + " " + c.dur;
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << "input: " << input << " -> " << got.message();
    } else {
      EXPECT_EQ(got.message(), c.error) << "input: " << input;
    }
  }
}

// Writes the files that a test passes as --networkV2Json. The test framework builds a new fixture,
// and with it a new dir_, for each test.
class TxLinesTest : public ::testing::Test {
 protected:
  // A multi-line file with three lines of 100, 200 and 300 Mb/s.
  std::string File() {
    return dir_.Write("network_v2.json", R"({"type": "multi", "multi_line": [
        {"nic": "eth1", "networkbw": 100}, {"nic": "eth2", "networkbw": 200}, {"nic": "eth3", "networkbw": 300}]})");
  }
  testing_util::TempDir dir_;
};

// The file names one interface per line, and the expected lines carry that name twice, as the
// bound interface and as the one whose counters are read.
TEST_F(TxLinesTest, LinesComeFromOptionsOrTheFile) {
  using networkparser::NicBw;
  using units::Size;
  struct Case {
    std::vector<std::string> args;
    std::vector<NicBw> lines;
  };
  const std::string file = File();
  const std::vector<Case> cases = {
      // No file, no binding: one unbound line.
      {{"50Mb", "1m"}, {{"", "", Size(50000000)}}},
      {{"--bind_nic", "eth9", "--stat_nic", "eth8", "50Mb", "1m"}, {{"eth9", "eth8", Size(50000000)}}},
      // bind_ip wins over the file, which is then not read at all.
      {{"--networkV2Json", "/nonexistent.json", "--bind_ip", "127.0.0.1", "50Mb", "1m"}, {{"", "", Size(50000000)}}},
      {{"--networkV2Json", file, "50Mb", "1m"},
       {{"eth1", "eth1", Size(100000000)}, {"eth2", "eth2", Size(200000000)}, {"eth3", "eth3", Size(300000000)}}},
      // Without the file's bandwidths every line gets the whole argument.
      {{"--networkV2Json", file, "--useFileBw=false", "50Mb", "1m"},
       {{"eth1", "eth1", Size(50000000)}, {"eth2", "eth2", Size(50000000)}, {"eth3", "eth3", Size(50000000)}}},
  };
  for (const auto& c : cases) {
    auto opts = Read(c.args);
    ASSERT_TRUE(opts.ok()) << Words(c.args) << "-> " << opts.message();
    auto lines = Lines(*opts);
    ASSERT_TRUE(lines.ok()) << Words(c.args) << "-> " << lines.message();
    EXPECT_EQ(*lines, c.lines) << Words(c.args);
  }
}

// The file's bandwidths are used by default, so the valid 50Mb argument does not hide the bad one.
// The first line is within the bound, so the error has to name eth2.
TEST_F(TxLinesTest, FileBandwidthBeyondTheBoundIsAnError) {
  // Both signs must give the same text: a hugely negative amount is out of range too, not taken as
  // small.
  for (const std::string bw : {"1e300", "-1e300"}) {
    const std::string file = dir_.Write("huge.json", R"({"type": "multi", "multi_line": [
        {"nic": "eth1", "networkbw": 100}, {"nic": "eth2", "networkbw": )" + bw + "}]}");
    // This succeeds although the file holds a bad bandwidth, since ReadOptions keeps only its
    // path.
    auto opts = Read({"--networkV2Json", file, "50Mb", "1m"});
    ASSERT_TRUE(opts.ok()) << "input: " << bw << " " << opts.message();
    auto lines = Lines(*opts);
    EXPECT_EQ(lines.message(), "'total_bw' invaild: networkbw of eth2 is out of range, give at most 1000000Gb")
        << "input: " << bw;
  }
}

// A missing file was harmless in the bind_ip case above. Here nothing is bound, so Lines has to
// load it.
TEST_F(TxLinesTest, UnreadableFileIsAnError) {
  auto opts = Read({"--networkV2Json", dir_.path() + "/none.json", "50Mb", "1m"});
  ASSERT_TRUE(opts.ok()) << opts.message();
  auto lines = Lines(*opts);
  ASSERT_FALSE(lines.ok());
  // The path lies in a temporary directory, so only the fixed start of the message is compared.
  EXPECT_TRUE(lines.message().starts_with("file not exist: ")) << lines.message();
}

}  // namespace
}  // namespace tx
