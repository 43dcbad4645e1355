/*
 * Tests the loss prober mostly against a shell script that plays ping, so that output, exit status
 * and hangs can be chosen per call. The fixture installs the ping host and starts one event loop.
 * Single tests go through ProbeOnce, which waits for one Probe, while the series tests use Start
 * and Stop and watch the registered callbacks. The last tests run the real ping on the loopback
 * interface and are skipped where that does not work.
 */
#include "droppacker/droppacker.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmder/cmder.h"
#include "settings/settings.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace droppacker {
namespace {

using std::chrono::seconds;

const char kSummary97[] =
    "PING 127.0.0.1 (127.0.0.1) from 127.0.0.1 lo: 56(84) bytes of data.\n"
    "\n"
    "--- 127.0.0.1 ping statistics ---\n"
    "100 packets transmitted, 97 received, 3% packet loss, time 990ms\n"
    "rtt min/avg/max/mdev = 0.031/0.055/0.098/0.008 ms\n";

// A summary for 100 requests. Only the percentage matters to parseDrop; the counts are there to
// look like ping's line.
std::string Summary(int percent) {
  return "100 packets transmitted, " + std::to_string(100 - percent) + " received, " + std::to_string(percent) +
         "% packet loss, time 1001ms\n";
}

// Every prober here pings 127.0.0.1, whether the program is real or not,
// from the fixture's loop.
class DroppackerTest : public ::testing::Test {
 protected:
  // The host has to be installed before a test builds its Droppacker, because the constructor
  // copies ping_host and later changes to the settings do not reach it.
  void SetUp() override {
    settings::Settings s = settings::Defaults();
    s.ping_host = "127.0.0.1";
    settings::Install(s);
    ASSERT_TRUE(loop_.Start().ok());
  }
  // The installed settings are shared by the whole process, so the defaults are put back for the
  // tests that follow.
  void TearDown() override { settings::Install(settings::Defaults()); }

  // One test of `d`; whether it gave a reading.
  bool ProbeOnce(Droppacker& d) {
    std::promise<bool> reading;
    // Probe has to be called on the loop's thread, hence the detour through Call. The result may
    // be set before the future is taken below; the promise keeps it until then.
    loop_.Call([&] { d.Probe(loop_, [&reading](bool r) { reading.set_value(r); }); });
    std::future<bool> got = reading.get_future();
    if (got.wait_for(seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the test never ended";
      return false;
    }
    return got.get();
  }

  // A member of the fixture, so it outlives the probers, which are local to the test bodies and
  // stop themselves on it in their destructors.
  evloop::Loop loop_;
};

TEST_F(DroppackerTest, ParseDropCountsLostPings) {
  struct Case {
    std::string input;
    int64_t sendPertest;
    int64_t want_lost;  // -1: "not match"
  };
  // The count comes from the percentage and the prober's own sendPertest, not from the numbers in
  // the text: 3% of 50 is 150 / 100, which integer division makes 1, although the summary speaks
  // of 100 packets. Error and duplicate counts do not match the pattern and are passed over.
  const std::vector<Case> cases = {
      {kSummary97, 100, 3},
      {Summary(0), 100, 0},
      {"100 packets transmitted, 0 received, 100% packet loss, time 1010ms\n", 100, 100},
      {"100 packets transmitted, 0 received, +100 errors, 100% packet loss, time 1630ms\n", 100, 100},
      {"100 packets transmitted, 95 received, +3 errors, 5% packet loss, time 1002ms\n", 100, 5},
      {"100 packets transmitted, 100 received, +4 duplicates, 0% packet loss, time 995ms\n", 100, 0},
      {"PING ::1(::1) 56 data bytes\n\n--- ::1 ping statistics ---\n"
       "100 packets transmitted, 98 received, 2% packet loss, time 1001ms\n"
       "rtt min/avg/max/mdev = 0.030/0.046/0.062/0.013 ms\n",
       100, 2},
      {kSummary97, 50, 1},  // 1.5 pings, truncated
      {"ping: SO_BINDTODEVICE nosuch0: No such device\n", 100, -1},
      {"100 packets transmitted, 97 received, time 990ms\n", 100, -1},
      {"", 100, -1},
  };
  for (const auto& c : cases) {
    Droppacker d("lo", c.sendPertest);
    const base::Result<int64_t> lost = d.parseDrop(c.input);
    if (c.want_lost < 0) {
      ASSERT_FALSE(lost.ok()) << "input: " << c.input;
      EXPECT_EQ(lost.message(), "not match") << "input: " << c.input;
    } else {
      ASSERT_TRUE(lost.ok()) << "input: " << c.input << " error: " << lost.message();
      EXPECT_EQ(*lost, c.want_lost) << "input: " << c.input << " sendPertest: " << c.sendPertest;
    }
  }
}

// A stand-in for ping, run as a real child: call n replays step n (the last
// step once the list is used up) and the arguments are recorded.
class FakePing {
 public:
  struct Step {
    std::string output;
    int status = 0;
    bool hang = false;  // ignores SIGTERM and outlives twice the time-out
  };

  // Each step becomes the files out<n> and status<n>, counted from 1, with an extra hang<n> whose
  // mere presence makes the script hang. The script keeps its state in files because every call is
  // a new process.
  explicit FakePing(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      dir_.Write("out" + n, steps[i].output);
      dir_.Write("status" + n, std::to_string(steps[i].status));
      if (steps[i].hang) dir_.Write("hang" + n, "");
    }
    dir_.Write("steps", std::to_string(steps.size()));
    dir_.Write("calls", "");
    // Each run adds a line to calls first and takes its step number from the line count, capped at
    // the number of steps: with 3 steps, the fifth call replays step 3. A hanging step ignores
    // SIGTERM and sleeps for 5 seconds before it goes on to print its output.
    program_ = dir_.Write("ping",
                          "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "echo x >> \"$d/calls\"\n"
                          "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                          "n=$(wc -l < \"$d/calls\")\n"
                          "[ \"$n\" -gt \"$(cat \"$d/steps\")\" ] && n=$(cat \"$d/steps\")\n"
                          "[ -f \"$d/hang$n\" ] && { trap '' TERM; sleep 5; }\n"
                          "cat \"$d/out$n\"\n"
                          "exit \"$(cat \"$d/status$n\")\"\n");
    // The prober starts the script directly by its path, which needs the execute bit.
    chmod(program_.c_str(), 0755);
  }

  // retry_pause keeps its default of one second, so a series run with these options waits that
  // long after a test without a figure.
  PingOptions Options(int timeout_seconds = 10) const { return {timeout_seconds, program_}; }

  // The arguments of the latest call, one per entry.
  std::vector<std::string> Args() const {
    std::ifstream in(dir_.path() + "/args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Counts starts, not completions: the script writes its line before it prints anything, so a
  // hanging or unfinished run is included.
  int Calls() const {
    std::ifstream in(dir_.path() + "/calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  // Holds the script and its state files, so a FakePing has to outlive the prober that runs it;
  // the tests declare it first.
  testing_util::TempDir dir_;
  std::string program_;
};

void ExpectStatistics(const Statistics& got, double maxDropRate, int64_t totalSend, int64_t totalDrop,
                      const std::string& when) {
  // The rate is the result of a division, so it is compared with a small rounding tolerance, while
  // the totals must match exactly.
  EXPECT_DOUBLE_EQ(got.maxDropRate, maxDropRate) << when;
  EXPECT_EQ(got.totalSend, totalSend) << when;
  EXPECT_EQ(got.totalDrop, totalDrop) << when;
}

TEST_F(DroppackerTest, TotalsKeepTheWorstReadingUntilReset) {
  FakePing ping({{Summary(5)}, {Summary(2)}, {Summary(1)}});
  Droppacker d("lo", 100, ping.Options());
  ASSERT_TRUE(ProbeOnce(d));
  ASSERT_TRUE(ProbeOnce(d));
  // The second, better reading adds to the totals, 5 + 2 = 7 lost of 200, but leaves the maximum
  // at 0.05.
  ExpectStatistics(d.GetStatistics(), 0.05, 200, 7, "after 5% and 2%");
  d.Reset();
  ExpectStatistics(d.GetStatistics(), 0, 0, 0, "after Reset");
  ASSERT_TRUE(ProbeOnce(d));
  ExpectStatistics(d.GetStatistics(), 0.01, 100, 1, "after Reset and 1%");
}

TEST_F(DroppackerTest, TestsWithoutAFigureChangeNothing) {
  struct Case {
    std::string name;
    FakePing::Step step;
  };
  // Exit statuses 0 and 2 both count as a finished run, so it is the lack of a loss figure that
  // makes these tests fail to give a reading.
  const std::vector<Case> cases = {
      {"garbage", {"PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n", 0}},
      {"empty", {"", 0}},
      {"non-zero exit without a figure", {"ping: sendmsg: Operation not permitted\n", 2}},
  };
  for (const auto& c : cases) {
    FakePing ping({c.step});
    Droppacker d("lo", 100, ping.Options());
    EXPECT_FALSE(ProbeOnce(d)) << "input: " << c.name;
    ExpectStatistics(d.GetStatistics(), 0, 0, 0, "input: " + c.name);
  }
  Droppacker missing("lo", 100, {10, "/nonexistent/ping"});
  EXPECT_FALSE(ProbeOnce(missing));
  ExpectStatistics(missing.GetStatistics(), 0, 0, 0, "program missing");
}

TEST_F(DroppackerTest, APingThatGotNoReplyIsAReadingOfTotalLoss) {
  // As ping prints it when no reply comes at all, exiting with status 1.
  FakePing ping({{"PING 10.9.9.9 (10.9.9.9) 56(84) bytes of data.\n\n--- 10.9.9.9 ping statistics ---\n"
                  "100 packets transmitted, 0 received, 100% packet loss, time 1013ms\n\n",
                  1}});
  Droppacker d("lo", 100, ping.Options());
  ASSERT_TRUE(ProbeOnce(d));
  ExpectStatistics(d.GetStatistics(), 1, 100, 100, "after a ping without reply");
}

TEST_F(DroppackerTest, AHungPingCountsAsTotalLoss) {
  // The runner gives up at twice the time-out, here 2 seconds, well before the 5-second sleep
  // ends. The step's own summary claims 0% loss, so a total loss can only come from the runner's
  // code and not from parsed output.
  FakePing ping({{Summary(0), 0, /*hang=*/true}});
  Droppacker d("lo", 100, ping.Options(/*timeout_seconds=*/1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ProbeOnce(d));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  ExpectStatistics(d.GetStatistics(), 1, 100, 100, "after a hung ping");
}

TEST_F(DroppackerTest, InterfaceReachesPingAsOneArgument) {
  struct Case {
    std::string nic;
    std::vector<std::string> want;
  };
  // The name with a semicolon has to arrive as a single entry. For an empty name -I is left out as
  // well, since it would otherwise take the following argument as its value.
  const std::vector<Case> cases = {
      {"eth0.100", {"-I", "eth0.100", "-i", "0.01", "-c100", "-nq", "127.0.0.1"}},
      {"lo; touch pwned", {"-I", "lo; touch pwned", "-i", "0.01", "-c100", "-nq", "127.0.0.1"}},
      {"", {"-i", "0.01", "-c100", "-nq", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    FakePing ping({{Summary(0)}});
    Droppacker d(c.nic, 100, ping.Options());
    ASSERT_TRUE(ProbeOnce(d)) << "input: " << c.nic;
    EXPECT_EQ(ping.Args(), c.want) << "input: " << c.nic;
  }
}

// Readings seen by the callbacks, safe to read from the test's thread.
class Readings {
 public:
  // The callback keeps a pointer to this object, so the prober has to be stopped before the
  // Readings is destroyed.
  DropCb Callback(const std::string& name) {
    return [this, name](double ratio) {
      std::lock_guard<std::mutex> lock(mu_);
      // std::to_string writes six decimals, so 0.03 is noted as "a=0.030000"; expected values have
      // to be formatted the same way.
      seen_.push_back(name + "=" + std::to_string(ratio));
    };
  }
  // Returns a copy made under the lock, as the loop's thread may append while the test looks at
  // it.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t Count() const { return Seen().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(DroppackerTest, CallbacksGetEveryReadingInRegistrationOrder) {
  FakePing ping({{kSummary97}, {"no figure\n"}, {kSummary97}});
  Droppacker d("lo", 100, ping.Options());
  Readings readings;
  d.Register(readings.Callback("a"));
  // Reset takes the lock on the totals, which works here because updateStatistics has released it
  // before the callbacks run. The ratio passed to "b" is unaffected: Reset leaves the latest
  // reading alone.
  d.Register([&d](double) { d.Reset(); });  // as the scheduler does, from the prober's loop
  d.Register(readings.Callback("b"));
  d.Start(loop_);
  // Two callbacks and two readings make four entries. The test without a figure lies between those
  // readings, so this wait includes the one-second retry pause.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return readings.Count() >= 4; }));
  d.Stop();
  const std::vector<std::string> seen = readings.Seen();
  const std::string r = std::to_string(0.03);
  const std::vector<std::string> want = {"a=" + r, "b=" + r, "a=" + r, "b=" + r};
  // Only the first four entries are compared, because the series may have gone further before Stop
  // took effect.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), want);
  EXPECT_EQ(seen.size() % 2, 0u) << "a test's callbacks all run before Stop returns";
  EXPECT_EQ(static_cast<int>(seen.size() / 2), ping.Calls() - 1) << "the test without a figure gave no callback";
}

TEST_F(DroppackerTest, StopFromACallbackEndsTheSeries) {
  FakePing ping({{Summary(0)}});
  Droppacker d("lo", 100, ping.Options());
  Readings readings;
  d.Register(readings.Callback("a"));
  d.Register([&d, &readings](double) {
    // "a" is registered first, so the count already includes the current reading. Stop sets the
    // flag that next() checks once the callbacks have returned, so no third ping is started.
    if (readings.Count() == 2) d.Stop();
  });
  d.Start(loop_);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return readings.Count() >= 2; }));
  loop_.Call([] {});  // the loop is done with the second test's reading
  EXPECT_EQ(readings.Count(), 2u);
  EXPECT_EQ(ping.Calls(), 2);
}

TEST_F(DroppackerTest, StopEndsTheLoopPromptly) {
  FakePing ping({{Summary(0)}});
  Droppacker d("lo", 100, ping.Options());
  Readings readings;
  d.Register(readings.Callback("a"));
  d.Start(loop_);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return readings.Count() >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  d.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  const int calls = ping.Calls();
  // Start returns early because the prober is stopped, and the second Stop returns early for the
  // same reason, so neither launches a ping.
  d.Start(loop_);  // a stopped prober does not start again
  d.Stop();
  EXPECT_EQ(ping.Calls(), calls);
}

TEST_F(DroppackerTest, ATestWithoutAReadingIsFollowedByThePause) {
  // 127 is a valid exit status, so the empty output is parsed, yields no figure and leads to the
  // pause.
  FakePing ping({{"", 127}});  // what the shell says when there is no ping
  PingOptions options = ping.Options();
  // With an hour's pause, a second call within this test can only mean that the pause was skipped.
  options.retry_pause = std::chrono::hours(1);
  Droppacker d("lo", 100, options);
  d.Start(loop_);
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ping.Calls() >= 1; }));
  // Without the pause this is room for a hundred tests.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ping.Calls(), 1);
  const auto start = std::chrono::steady_clock::now();
  // Stop drops the pending timer on the loop instead of waiting for it to fire.
  d.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10)) << "Stop ends the pause";
}

// Real ping from the loopback interface; skipped where ping cannot run.
class LiveDroppackerTest : public DroppackerTest {
 protected:
  void SetUp() override {
    DroppackerTest::SetUp();
    const cmder::Result r = cmder::NewCmder("ping", {"-I", "lo", "-c1", "-nq", "127.0.0.1"})->Execute(5);
    // Tested before the general non-zero check, which would otherwise catch this code too and
    // report the wrong reason.
    if (r.Code == 1003) GTEST_SKIP() << "ping is not installed: " << r.ErrMsg;
    if (r.Code != 0) GTEST_SKIP() << "ping from lo is not permitted here: " << r.ErrMsg << " " << r.Stderr;
  }
};

TEST_F(LiveDroppackerTest, LoopbackLosesNothing) {
  Droppacker d("lo", 100);
  std::mutex mu;
  std::vector<double> ratios;
  // Runs on the loop's thread while the test's thread polls ratios, hence the mutex.
  d.Register([&](double ratio) {
    std::lock_guard<std::mutex> lock(mu);
    ratios.push_back(ratio);
  });
  d.Start(loop_);
  ASSERT_TRUE(testing_util::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return !ratios.empty();
      },
      seconds(30)));
  d.Stop();
  // Read without the mutex, which relies on Stop having ended the callbacks.
  EXPECT_DOUBLE_EQ(ratios.front(), 0);
  const Statistics s = d.GetStatistics();
  // Each reading adds 100 requests and calls the callback once, so three ratios, for example, go
  // with 300 sent.
  EXPECT_EQ(s.totalSend, 100 * static_cast<int64_t>(ratios.size()));
  EXPECT_EQ(s.totalDrop, 0);
  EXPECT_DOUBLE_EQ(s.maxDropRate, 0);
}

TEST_F(LiveDroppackerTest, MissingInterfaceGivesNoReading) {
  Droppacker d("nosuch0", 100);
  EXPECT_FALSE(ProbeOnce(d));
  ExpectStatistics(d.GetStatistics(), 0, 0, 0, "interface nosuch0");
}

}  // namespace
}  // namespace droppacker
