/*
 * Feeds `rx` command lines, environment variables and a made-up network description file through
 * the command's own parser into ReadOptions, and checks the resolved options or the exact error.
 * The fixture's Resolve does one such run: it plants the file and the variables, calls ReadOptions
 * from inside the command's action, and hands back what that returned. Most tests are tables whose
 * rows each go through Resolve. The variables belong to the whole process, so they are cleared
 * around each test and after each run. The last test leaves the fixture aside and lists the
 * interfaces of the real host.
 */
#include "rx/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "cmd/run_action.h"
#include "testing_util/fake_host.h"

namespace rx {
namespace {

using Env = std::map<std::string, std::string>;

// Lists the variables that ReadOptions and its helpers look up. One missing here would let a value
// from the developer's shell reach the tests, so a new override has to be added.
const char* const kVariables[] = {"ST_TOTAL_BW", "ST_BIND_IP", "ST_BIND_NIC", "ST_STAT_NIC",
                                  "ST_DIRECT_V2", "ST_MODE", "ST_BW_PERCENT", "ST_USE_NETWORK_FILE_BW",
                                  "ST_LINE_BANDWIDTH", "ST_DURATION", "ST_MINDIVMAX"};

// A PPPoE host file with `nics` dial-ups ppp0.. and a host bandwidth of `host_bw` Mb/s.
std::string PppoeFile(int nics, double host_bw, const std::string& run_mode = "host",
                      const std::string& dial_bw = "100") {
  std::string dials;
  for (int i = 0; i < nics; ++i) {
    if (i > 0) dials += ",";
    dials += R"({"pppoe_device": "ppp)" + std::to_string(i) + R"(", "pppoe_ip": "10.9.0.)" +
             std::to_string(i + 1) + R"(", "networkbw": ")" + dial_bw + R"("})";
  }
  // std::to_string writes a double in plain decimals without an exponent, so 1000.9 becomes
  // 1000.900000 and even 1e300 stays a valid JSON number.
  return R"({"type": "pppoe", "host_config": {"networkbw": )" + std::to_string(host_bw) +
         R"(}, "pppoe_config": {"run_mode": ")" + run_mode + R"(", "pppoe_nics": [)" + dials + "]}}";
}

// Resolves `args` (the words after "speedtest rx") under `env` and a host
// whose network description file holds `file` (none when empty).
class RxOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
  }

  // An error from ReadOptions and a command line that never reached the action both come back as a
  // failed result; only the second starts with "no action ran", so a table of expected messages
  // can't confuse them.
  base::Result<Options> Resolve(const std::vector<std::string>& args, const Env& env = {},
                                const std::string& file = "",
                                std::vector<Interface> interfaces = {}) {
    testing_util::FakeHost host;
    // With no text nothing is written, and a run that needs the default file then fails on its
    // absence.
    if (!file.empty()) host.Write("/etc/korvel/k8s_network.json", file);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Stays empty until the action runs, which is how a command line refused by the parser is
    // noticed below.
    std::optional<base::Result<Options>> got;
    const InterfaceLister list = [&] { return base::Result<std::vector<Interface>>(interfaces); };
    const cmd::ActionRun run = cmd::RunWithAction("rx", args, [&](const cli::Context& ctx) {
      // The outcome is kept aside and the action reports success whatever it was, so the error
      // reaches the test as ReadOptions worded it.
      got = ReadOptions(ctx, list);
      return base::Status();
    });
    // Rows of one table share a test, and SetUp does not run between them; without this a variable
    // from one row would leak into the next.
    for (const auto& entry : env) unsetenv(entry.first.c_str());
    if (!got) return base::Errorf("no action ran: %s", run.err.c_str());
    return *got;
  }
};

// Labels a failed row with its input, for example "--line_bw 30Mb ST_DURATION=1m ".
std::string Words(const std::vector<std::string>& args, const Env& env) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  for (const auto& [k, v] : env) text += k + "=" + v + " ";
  return text;
}

TEST_F(RxOptionsTest, LinesAndBandwidthPerLine) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string file;
    size_t lines;
    // Bits per second for one line, after any sharing.
    int64_t bandwidth;
  };
  // Worked through for the 1000.9 row: the fraction is dropped, leaving 1000 Mb/s or 1000000000
  // bits, and a quarter of that is 250000000 for each of the four lines. In the bind_ip row the
  // flag alone satisfies the check that some bandwidth was given, yet the file is not read, so the
  // figure stays 0.
  const std::vector<Case> cases = {
      // The default file gives the lines, each at line_bw.
      {{"--line_bw", "100Mb", "--duration", "10m"}, {}, PppoeFile(2, 0), 2, 100000000},
      // total_bw is shared over the lines.
      {{"--total_bw", "300Mb", "--duration", "10m"}, {}, PppoeFile(3, 0), 3, 100000000},
      // The file's bandwidth, whole Mb/s, shared over the lines, wins over both.
      {{"--total_bw", "300Mb", "--line_bw", "10Mb", "--use_network_file_bw", "--duration", "10m"},
       {}, PppoeFile(4, 1000.9), 4, 250000000},
      {{"--duration", "10m"}, {{"ST_USE_NETWORK_FILE_BW", "true"}}, PppoeFile(4, 1000), 4, 250000000},
      // bind_ip means one line and no file bandwidth.
      {{"--bind_ip", "127.0.0.1", "--use_network_file_bw", "--duration", "10m"}, {}, PppoeFile(4, 1000), 1, 0},
      // A total_bw that does not parse is ignored.
      {{"--total_bw", "abc", "--line_bw", "50Mb", "--duration", "10m"}, {}, PppoeFile(2, 0), 2, 50000000},
      // Environment instead of options.
      {{}, {{"ST_LINE_BANDWIDTH", "20Mb"}, {"ST_DURATION", "1m"}, {"ST_BIND_IP", "127.0.0.1"}}, "", 1, 20000000},
      {{"--line_bw", "30Mb"}, {{"ST_LINE_BANDWIDTH", "20Mb"}, {"ST_DURATION", "1m"}}, PppoeFile(1, 0), 1, 30000000},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.args, c.env, c.file);
    ASSERT_TRUE(got.ok()) << Words(c.args, c.env) << "-> " << got.message();
    EXPECT_EQ(got->Binds.size(), c.lines) << Words(c.args, c.env);
    EXPECT_EQ(got->Bandwidth.bits(), c.bandwidth) << Words(c.args, c.env);
  }
}

TEST_F(RxOptionsTest, LinesFromTheFileBindTheirNic) {
  auto got = Resolve({"--line_bw", "1Mb", "--duration", "10m"}, {}, PppoeFile(2, 0));
  ASSERT_TRUE(got.ok()) << got.message();
  // The NIC name serves for binding and for statistics, while the address stays empty although the
  // file gives one for each dial-up.
  EXPECT_EQ(got->Binds, (std::vector<AddrInfo>{{"ppp0", "", "ppp0"}, {"ppp1", "", "ppp1"}}));
  // The second kept for results counts only in the minimum check; the stored duration is the full
  // ten minutes.
  EXPECT_EQ(got->Duration, std::chrono::minutes(10));
}

TEST_F(RxOptionsTest, OptionsAndTheirOverrides) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int64_t percent;
    Mode mode;
    int64_t stat;
    double min_div_max;
    std::string nic;
  };
  // Giving bind_ip settles on a single line without opening the network file, so these rows need
  // none.
  const std::vector<std::string> base = {"--line_bw", "1Mb", "--duration", "1m", "--bind_ip", "127.0.0.1"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), base.begin(), base.end());
    return more;
  };
  // Where an option and its variable are both given, the option wins: 80 over 50 percent. A
  // percentage of 0 means 100, and a `stat` below 1 is raised to 1. Unknown modes fall back to
  // kRemoteUrl, and writing "remote_url" still overrides a variable that says "cdn_url".
  const std::vector<Case> cases = {
      {with({}), {}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--bw_percent", "0"}), {}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({}), {{"ST_BW_PERCENT", "50"}}, 50, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--bw_percent", "80"}), {{"ST_BW_PERCENT", "50"}}, 80, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--mode", "foo"}), {}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--mode", "rx_server"}), {}, 100, Mode::kRxServer, 1, 1, ""},
      {with({}), {{"ST_MODE", "cdn_url"}}, 100, Mode::kCdnUrl, 1, 1, ""},
      {with({"--mode", "remote_url"}), {{"ST_MODE", "cdn_url"}}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--stat", "0"}), {}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--stat", "-3"}), {}, 100, Mode::kRemoteUrl, 1, 1, ""},
      {with({"--stat", "5"}), {}, 100, Mode::kRemoteUrl, 5, 1, ""},
      {with({}), {{"ST_MINDIVMAX", "0.25"}}, 100, Mode::kRemoteUrl, 1, 0.25, ""},
      {with({"--min_div_max", "0.5"}), {{"ST_MINDIVMAX", "0.25"}}, 100, Mode::kRemoteUrl, 1, 0.5, ""},
      {with({}), {{"ST_BIND_NIC", "eth7"}}, 100, Mode::kRemoteUrl, 1, 1, "eth7"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.args, c.env);
    ASSERT_TRUE(got.ok()) << Words(c.args, c.env) << "-> " << got.message();
    EXPECT_EQ(got->Percent, c.percent) << Words(c.args, c.env);
    EXPECT_EQ(got->Mode, c.mode) << Words(c.args, c.env);
    EXPECT_EQ(got->Stat, c.stat) << Words(c.args, c.env);
    EXPECT_EQ(got->MinDivMax, c.min_div_max) << Words(c.args, c.env);
    // Stops here on a wrong count, since the next line indexes the first element.
    ASSERT_EQ(got->Binds.size(), 1u);
    EXPECT_EQ(got->Binds[0].Nic, c.nic) << Words(c.args, c.env);
  }
}

TEST_F(RxOptionsTest, UseNetworkFileBwVariableCountsOnlyWhenExactlyTrue) {
  for (const std::string value : {"TRUE", "1", "yes"}) {
    // The file is present so that its absence can't be the error seen. Had the value counted as
    // true, the run would have succeeded with 50 Mb/s for each of the two lines.
    auto got = Resolve({"--duration", "1m"}, {{"ST_USE_NETWORK_FILE_BW", value}}, PppoeFile(2, 100));
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.message(), "must give <bw>") << value;
  }
}

TEST_F(RxOptionsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string file;
    std::string error;
  };
  // ReadOptions stops at the first error, so each row must pass the earlier checks. The file is
  // read before the bandwidth and duration are looked at, hence the bind_ip in rows without a file
  // that aim at later checks. The 1e300 row saturates on conversion and is then refused by the
  // range check, before any sharing. The last row's file loads but lists no NIC, so the share is
  // refused instead of dividing by zero.
  const std::vector<Case> cases = {
      {{"--line_bw", "1Mb", "--duration", "1m"}, {{"ST_BW_PERCENT", "x5"}}, "",
       "ST_BW_PERCENT: invalid base-10 integer \"x5\""},
      {{"--bw_percent", "101"}, {}, "", "not support bw_percent(101)"},
      {{"--bw_percent", "-1"}, {}, "", "not support bw_percent(-1)"},
      {{"--ipproto", "IPV4"}, {}, "", "not support ip proto:IPV4"},
      {{"--duration", "1m", "--bind_ip", "127.0.0.1"}, {}, "", "must give <bw>"},
      {{"--line_bw", "1Mb", "--bind_ip", "127.0.0.1"}, {}, "", "must give <dur>"},
      {{"--line_bw", "abc", "--duration", "1m", "--bind_ip", "127.0.0.1"}, {}, "",
       "'total_bw' invaild: bad format 1: abc"},
      {{"--line_bw", "1Mb", "--duration", "1x", "--bind_ip", "127.0.0.1"}, {}, "",
       "'test_duration' invaild: unknown unit \"x\" in duration \"1x\""},
      {{"--line_bw", "1Mb", "--duration", "1s", "--bind_ip", "127.0.0.1"}, {}, "",
       "'test_duration' invaild: 1s is too short to measure, give at least 9s"},
      // The test window is a second shorter, and a test needs 8 s.
      {{"--line_bw", "1Mb", "--duration", "8.999s", "--bind_ip", "127.0.0.1"}, {}, "",
       "'test_duration' invaild: 8.999s is too short to measure, give at least 9s"},
      {{"--line_bw", "1Mb", "--duration", "0", "--bind_ip", "127.0.0.1"}, {}, "",
       "'test_duration' invaild: 0 is too short to measure, give at least 9s"},
      {{"--line_bw", "1Mb", "--duration", "9223372036854775807ns", "--bind_ip", "127.0.0.1"}, {}, "",
       "'test_duration' invaild: 9223372036854775807ns is out of range, give at most 720h"},
      {{"--line_bw", "1000000001Mb", "--duration", "1m", "--bind_ip", "127.0.0.1"}, {}, "",
       "'total_bw' invaild: 1000000001Mb is out of range, give at most 1000000Gb"},
      {{"--total_bw", "1000000000Gb", "--duration", "1m", "--bind_ip", "127.0.0.1"}, {}, "",
       "'total_bw' invaild: 1000000000Gb is out of range, give at most 1000000Gb"},
      {{"--duration", "1m"}, {{"ST_USE_NETWORK_FILE_BW", "true"}}, PppoeFile(2, 1e300),
       "'total_bw' invaild: networkbw is out of range, give at most 1000000Gb"},
      {{"--line_bw", "1Mb", "--duration", "1m", "--bs", "32", "--bind_ip", "127.0.0.1"}, {}, "",
       "'size_per_wirte' invaild: bad format 1: 32"},
      {{"--line_bw", "1Mb", "--duration", "1m", "--bind_ip", "127.0.0.1"}, {{"ST_MINDIVMAX", "half"}}, "",
       "ST_MINDIVMAX: invalid number \"half\""},
      {{"--total_bw", "1Mb", "--duration", "1m"}, {}, R"({"type": "host"})",
       "no line to share the bandwidth with: the network description file lists no NIC"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.args, c.env, c.file);
    ASSERT_FALSE(got.ok()) << Words(c.args, c.env);
    // The whole text is compared, so rewording a message means changing its row too.
    EXPECT_EQ(got.message(), c.error) << Words(c.args, c.env);
  }
}

TEST_F(RxOptionsTest, MissingNetworkFileIsAnError) {
  // Neither bind_ip nor a file is given, so the default path is tried and nothing is there.
  auto got = Resolve({"--line_bw", "1Mb", "--duration", "1m"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.message().starts_with("file not exist: ")) << got.message();
}

TEST_F(RxOptionsTest, ContainerModeNarrowsToTheDialUpLine) {
  struct Case {
    std::string dial_bw;
    std::vector<Interface> interfaces;
    std::vector<AddrInfo> lines;
    int64_t bandwidth;
  };
  const std::vector<AddrInfo> all = {{"ppp0", "", "ppp0"}, {"ppp1", "", "ppp1"}};
  const std::vector<Case> cases = {
      // ppp1 holds the second dial-up's address: only it is tested, at its bandwidth.
      {"200", {{"lo", {"127.0.0.1"}}, {"ppp1", {"10.9.0.2"}}}, {{"ppp1", "", "ppp1"}}, 200000000},
      // A dial-up bandwidth that does not parse keeps the one worked out before.
      {"abc", {{"ppp1", {"10.9.0.2"}}}, {{"ppp1", "", "ppp1"}}, 50000000},
      // No interface holds a dial-up address: nothing changes.
      {"200", {{"ppp1", {"10.9.9.9"}}}, all, 50000000},
  };
  for (const auto& c : cases) {
    auto got = Resolve({"--line_bw", "50Mb", "--duration", "1m"}, {}, PppoeFile(2, 0, "container", c.dial_bw),
                       c.interfaces);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->Binds, c.lines) << c.dial_bw;
    EXPECT_EQ(got->Bandwidth.bits(), c.bandwidth) << c.dial_bw;
  }
}

TEST(ListInterfacesTest, FindsLoopback) {
  auto got = ListInterfaces();
  ASSERT_TRUE(got.ok()) << got.message();
  bool found = false;
  for (const auto& nic : *got) {
    if (nic.Name == "lo") found = std::find(nic.Addrs.begin(), nic.Addrs.end(), "127.0.0.1") != nic.Addrs.end();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace rx
