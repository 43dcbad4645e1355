// A test fixture for runs of the speedtest program on the line lab: the lab
// of shaped lines, a host root holding the device's SN (its /proc is the
// real one, so the lines' counters are read in the lab's host), a report
// collector in the lab's host, a network description naming every line as
// a dial-up, nodes behind the lines and the settings file. The node behind
// each line listens on Lab::kPingTarget, which every line reaches through
// its own device: one node list serves all lines, and no line spends its
// test probing another line's node. Needs root; tests skip without it.
// For tests only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing_util/lab.h"
#include "testing_util/ns_http_server.h"
#include "testing_util/rogue_node.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"

namespace testing_util {

// The JSON results a run printed, in order: those of a MutilResult
// ("rlts") or one result after another.
std::vector<nlohmann::json> Results(const std::string& out);

// One JSON log line: its level, its own message and all its keys (where
// a field is also named "msg", `line` holds the field's value).
struct LogLine {
  std::string level;
  std::string msg;
  nlohmann::json line;
};

// The JSON log lines of `err` at `level` whose message begins with
// `prefix`, in order.
std::vector<LogLine> LogLines(const std::string& err, const std::string& level, const std::string& prefix);

// The connect failures summed over the connections of a JSON result.
int64_t ConnectFailures(const nlohmann::json& result);

// What one run of the program printed and how it ended.
struct LabRun {
  int exit_status = -1;  // -1: killed after its time-out
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
  std::chrono::microseconds cpu{};
  long max_rss_kb = 0;
  std::vector<nlohmann::json> results;

  // The result of the line whose statistics NIC is `nic`; null when none.
  nlohmann::json Line(const std::string& nic) const;
};

// Waits up to `timeout` for `program` to end, killing it after that.
LabRun Finish(RunningProgram& program, std::chrono::seconds timeout);

class LabFixture : public ::testing::Test {
 protected:
  static constexpr char kSn[] = "LAB_SN_0001";
  static constexpr int kNodePort = 9000;
  static constexpr int kDispatchPort = 9100;

  void SetUp() override;

  // One line per tc rate, the collector and the network description.
  void Up(const std::vector<std::string>& rates);

  // "198.19.255.1:9000", where the node behind every line listens.
  static std::string NodeAddr();
  // speedtest-node behind `line` with one listener flag ("--tcp",
  // "--tcpsafe") on NodeAddr(); returns once it listens. A node started
  // again replaces the one before.
  void StartNode(int line, const std::string& listener);
  void KillNode(int line);
  // A node list file naming NodeAddr().
  std::string NodeList() const;

  // "http://198.19.255.1:9100": what a dispatch stand-in behind a line
  // serves, reached from the host through line 1 and by a line-bound
  // request through its own line.
  static std::string DispatchRoot();
  // A dispatch stand-in behind `line` that answers every request with
  // `status` and `body`.
  std::shared_ptr<NsHttpServer> DispatchAnswering(int line, int status, const std::string& body) const;
  // One that takes connections and never answers.
  std::shared_ptr<RogueNode> DispatchSilent(int line) const;

  // Starts `speedtest` with `args` in the lab's host, with settings_ as its
  // settings file and the host root; `env` adds to the environment and wins
  // over both.
  std::unique_ptr<RunningProgram> Start(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {});

  TempDir dir_;
  std::string root_;  // the host root
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Collector> collector_;
  std::string network_;      // the network description file
  nlohmann::json settings_;  // ping target and report URL; tests add to it
  std::map<int, std::unique_ptr<RunningProgram>> nodes_;  // by line
};

}  // namespace testing_util
