/*
 * Parses literal command lines with ParseOptions and compares either the resulting Options or the
 * error text with a table of expectations. Accepted lines check unit conversion and defaults;
 * refused ones check that the message names the offending flag and value. Help is tested from two
 * sides: the flag parses without a listener, and the text WriteHelp prints agrees with the table
 * Flags returns. No socket is opened, so the addresses are just text here.
 */
#include "node/options.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace node {
namespace {

// Leaves a space after the last argument too, so a message streamed right behind it stays
// readable.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + " ";
  return out;
}

TEST(NodeOptionsTest, ReadsListenersAndStreamSettings) {
  struct Case {
    std::vector<std::string> args;
    size_t block_bytes;
    int64_t rate_bits;
    int64_t auth_timeout_ms;
    // Rows that stop early take the defaults from here on, so a row spells out a later field only
    // when its flags change it. These numbers must follow the parser's defaults.
    int64_t idle_timeout_ms = 120000;
    size_t max_conns = 10000;
    int64_t clock_window_s = 900;
  };
  // KB is decimal and MiB binary: 10KB gives 10000 and 1MiB gives 1048576. Bare timeouts count
  // milliseconds, while the clock window takes units and is kept in whole seconds: 1h30m is 3600 +
  // 1800 = 5400, and 1.9s is cut to 1.
  const std::vector<Case> cases = {
      {{"--tcp", "127.0.0.1:0"}, 32000, 0, 3000},
      {{"--tcpsafe", "[::1]:9000", "--bs", "10KB", "--rate", "100Mb"}, 10000, 100000000, 3000},
      {{"--udp=:9000", "--bs", "1MiB", "--auth-timeout", "250"}, 1048576, 0, 250},
      {{"--tcp", ":9000", "--idle-timeout", "500", "--max-conns", "20"}, 32000, 0, 3000, 500, 20},
      {{"--tcpsafe", ":9000", "--clock-window", "0"}, 32000, 0, 3000, 120000, 10000, 0},
      {{"--tcpsafe", ":9000", "--clock-window", "1h30m"}, 32000, 0, 3000, 120000, 10000, 5400},
      {{"--tcpsafe", ":9000", "--clock-window", "1.9s"}, 32000, 0, 3000, 120000, 10000, 1},
  };
  for (const Case& c : cases) {
    const base::Result<Options> o = ParseOptions(c.args);
    // Stops the test on a failure, since the checks below read through the result.
    ASSERT_TRUE(o.ok()) << "input: " << Joined(c.args) << o.message();
    EXPECT_EQ(o->block_bytes, c.block_bytes) << "input: " << Joined(c.args);
    EXPECT_EQ(o->rate.bits(), c.rate_bits) << "input: " << Joined(c.args);
    EXPECT_EQ(o->auth_timeout.count(), c.auth_timeout_ms) << "input: " << Joined(c.args);
    EXPECT_EQ(o->idle_timeout.count(), c.idle_timeout_ms) << "input: " << Joined(c.args);
    EXPECT_EQ(o->max_conns, c.max_conns) << "input: " << Joined(c.args);
    EXPECT_EQ(o->clock_window.count(), c.clock_window_s) << "input: " << Joined(c.args);
  }
}

TEST(NodeOptionsTest, HelpNeedsNothingElse) {
  for (const char* flag : {"-h", "--help"}) {
    const base::Result<Options> o = ParseOptions({flag});
    ASSERT_TRUE(o.ok()) << "input: " << flag;
    EXPECT_TRUE(o->help) << "input: " << flag;
  }
}

TEST(NodeOptionsTest, HelpIsWrittenFromTheOptionTable) {
  std::ostringstream out;
  WriteHelp(out);
  const std::string help = out.str();
  for (const cli::Flag& flag : Flags()) {
    // Compares two truths, so it fails both when a visible flag is missing from the help and when
    // a hidden one shows up in it.
    EXPECT_EQ(help.find("--" + flag.name) != std::string::npos, !flag.hidden) << "input: " << flag.name;
  }
  // The prose must agree with the defaults: 3 s is the 3000 ms handshake limit, 2 minutes the
  // 120000 ms idle limit.
  for (const char* text : {"(default: \"32KB\")", "(default: 10000)", "(default: \"15m\")", "within 3 s,",
                           "no byte for 2 minutes", "listening <tcp|tcpsafe|udp> <address>"}) {
    EXPECT_NE(help.find(text), std::string::npos) << "input: " << text << "\n" << help;
  }
}

TEST(NodeOptionsTest, RefusesWhatCannotRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The expected text is matched as a part of the message, so rows give just the piece that tells
  // one refusal from another.
  const std::vector<Case> cases = {
      {{}, "no listener"},
      {{"--verbose"}, "no listener"},
      {{"--tcp", ":1", "extra"}, "unexpected argument extra"},
      {{"--tcp", ":1", "--bogus"}, "flag provided but not defined"},
      {{"--tcp", ":1", "--bs", "32000"}, "bs 32000"},  // a size needs its unit
      {{"--tcp", ":1", "--bs", "0KB"}, "bs 0KB"},
      {{"--tcp", ":1", "--bs", "65MiB"}, "bs 65MiB"},
      {{"--tcp", ":1", "--rate", "0Mb"}, "rate 0Mb"},
      {{"--tcp", ":1", "--rate", "fast"}, "rate fast"},
      {{"--tcp", ":1", "--auth-timeout", "0"}, "auth-timeout 0"},
      {{"--tcp", ":1", "--idle-timeout", "-5"}, "idle-timeout -5"},
      {{"--tcp", ":1", "--max-conns", "0"}, "max-conns 0"},
      // Under a second would round to 0 and turn the check off.
      {{"--tcp", ":1", "--clock-window", "500ms"}, "clock-window 500ms: must be 0 (off) or at least 1s"},
      {{"--tcp", ":1", "--clock-window", "-15m"}, "clock-window -15m: must be 0 (off) or at least 1s"},
      {{"--tcp", ":1", "--clock-window", "15"}, "clock-window 15: missing unit"},
  };
  for (const Case& c : cases) {
    const base::Result<Options> o = ParseOptions(c.args);
    ASSERT_FALSE(o.ok()) << "input: " << Joined(c.args);
    EXPECT_NE(o.message().find(c.error), std::string::npos) << "input: " << Joined(c.args) << " got: " << o.message();
  }
}

}  // namespace
}  // namespace node
