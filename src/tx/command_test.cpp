#include "tx/command.h"

#include <gtest/gtest.h>

#include "testing_util/program.h"
#include "testing_util/temp_dir.h"

namespace tx {
namespace {

// Every refusal of `speedtest tx` ends with status 1 and its message alone
// on standard error.
TEST(TxCommandTest, ValidationThroughTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  testing_util::TempDir dir;
  const std::string bad_file = dir.Write("bad.json", "{");
  const std::vector<Case> cases = {
      {{"--mode", "3", "100Mb", "1m"}, "not support mode(3)\n"},
      {{"--ipproto", "ip4", "100Mb", "1m"}, "not support ip proto:ip4\n"},
      {{"--bw_percent", "200", "100Mb", "1m"}, "not support bwpercent(200)\n"},
      {{"100Mb"}, "must give <bw> and <dur>\n"},
      {{"abc", "1m"}, "'total_bw' invaild: bad format 1: abc\n"},
      {{"100Mb", "1y"}, "'test_duration' invaild: unknown unit \"y\" in duration \"1y\"\n"},
      {{"--bs", "1..2K", "100Mb", "1m"}, "'size_per_wirte' invaild: bad format 2: 1..2\n"},
      {{"--networkV2Json", bad_file, "100Mb", "1m"},
       "failed to parse package records json: "},
      {{"--quiet", "100Mb", "1m"}, "test engine not available in this build\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "tx"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing_util::RunProgram(argv, {{"SPEEDTEST_SETTINGS", dir.path() + "/none.json"},
                                                     {"SPEEDTEST_HOST_ROOT", dir.path()}});
    EXPECT_EQ(run.exit_status, 1) << c.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << "want " << c.err << "got " << run.err;
    EXPECT_EQ(run.out, "") << c.err;
  }
}

}  // namespace
}  // namespace tx
