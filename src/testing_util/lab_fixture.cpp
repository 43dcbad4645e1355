#include "testing_util/lab_fixture.h"

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "testing_util/program.h"

namespace testing_util {
namespace {

using Json = nlohmann::json;

// The first "msg" of a log line is the entry's own; a field of that name
// follows it, and parsing keeps only the last of two equal keys.
std::string ownMessage(const std::string& line) {
  constexpr std::string_view key = ",\"msg\":";
  const size_t at = line.find(key);
  // Lines without the key, or with a message that is not a string, count as having an empty
  // message.
  if (at == std::string::npos) return "";
  std::istringstream value(line.substr(at + key.size()));
  Json msg;
  try {
    value >> msg;
  } catch (const Json::exception&) {
    return "";
  }
  return msg.is_string() ? msg.get<std::string>() : "";
}

}  // namespace

std::vector<Json> Results(const std::string& out) {
  std::vector<Json> all;
  std::istringstream in(out);
  // A result starts with "{" at the start of a line; progress lines never do.
  while ((in >> std::ws).peek() != EOF) {
    // Anything else is skipped to the end of its line, while a JSON value may span several lines
    // because the parser reads straight from the stream.
    if (in.peek() != '{') {
      std::string progress;
      std::getline(in, progress);
      continue;
    }
    Json value;
    try {
      in >> value;
    } catch (const Json::exception&) {
      // A value that is cut off, as when the program was killed while printing, ends the scan; the
      // results found before it are kept.
      break;
    }
    // Several results come wrapped in an "rlts" array and a single one comes bare; wrapping the
    // bare one lets a single loop handle both.
    const Json results = value.contains("rlts") ? value["rlts"] : Json::array({value});
    for (const Json& r : results) {
      // Objects without "Nic" are dropped, which lets `LabRun::Line` look that key up on each
      // result.
      if (r.is_object() && r.contains("Nic")) all.push_back(r);
    }
  }
  return all;
}

std::vector<LogLine> LogLines(const std::string& err, const std::string& level, const std::string& prefix) {
  std::vector<LogLine> lines;
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    // Parsing without exceptions turns a non-JSON line into a discarded value, which is not an
    // object and is skipped. A missing "level" reads as null and so matches no level.
    Json line = Json::parse(text, nullptr, false);
    if (!line.is_object() || line["level"] != level) continue;
    std::string msg = ownMessage(text);
    // An empty prefix matches every message of the level.
    if (msg.starts_with(prefix)) lines.push_back({level, std::move(msg), std::move(line)});
  }
  return lines;
}

int64_t ConnectFailures(const Json& result) {
  int64_t failures = 0;
  // `result` is const, so a missing key is not added on access: "Stats" and each count must be
  // present.
  for (const Json& stat : result["Stats"]) failures += stat["ConnectFailedCount"].get<int64_t>();
  return failures;
}

Json LabRun::Line(const std::string& nic) const {
  for (const Json& r : results) {
    if (r["Nic"] == nic) return r;
  }
  // A null value tells the caller that no result names this NIC; if several do, the first one
  // wins.
  return nullptr;
}

void LabFixture::SetUp() {
  // The skip macro returns from here, so nothing below runs without root.
  if (!IsRoot()) GTEST_SKIP() << "the line lab needs root";
  root_ = dir_.path() + "/root";
  dir_.Write("root/etc/mestra/miner_sn", std::string(kSn) + "\n");
  dir_.Write("root/tmp/.efuse_sn", kSn);
  // Lookups of /proc below the fake root thus reach the real one.
  std::filesystem::create_directory_symlink("/proc", root_ + "/proc");
}

void LabFixture::Up(const std::vector<std::string>& rates) {
  auto lab = Lab::Up(rates);
  // On failure this returns from `Up` alone, leaving `lab_` and `collector_` unset.
  ASSERT_TRUE(lab.ok()) << lab.message();
  lab_ = std::move(*lab);
  collector_ = std::make_unique<Collector>(lab_->HostNs());
  Json lines = Json::array();
  for (int k = 1; k <= static_cast<int>(rates.size()); ++k) {
    lines.push_back({{"pppoe_device", Lab::LineNic(k)}, {"pppoe_ip", Lab::HostAddr(k)}, {"networkbw", "100"}});
  }
  const Json network = {{"type", "pppoe"}, {"pppoe_config", {{"run_mode", "host"}, {"pppoe_nics", lines}}}};
  network_ = dir_.Write("network.json", network.dump());
  // Kept in memory and written only by `Start`, so changes made to it in between reach the
  // program.
  settings_ = {{"ping_host", Lab::kPingTarget}, {"report_url", collector_->Url()}};
}

std::string LabFixture::NodeAddr() { return std::string(Lab::kPingTarget) + ":" + std::to_string(kNodePort); }

void LabFixture::StartNode(int line, const std::string& listener) {
  auto& node = nodes_[line];
  node.reset();  // the port is free again before the new node takes it
  // All nodes listen on the same address and port; their separate namespaces keep them from
  // clashing, and the line taken decides which one is reached.
  node = std::make_unique<RunningProgram>(
      Lab::InNs(lab_->NodeNs(line), {BinPath("speedtest-node"), listener, NodeAddr(), "--sn", "NODE_SN"}));
  // The node's first line of output is taken as the sign that it is up; its stderr explains a
  // failure.
  ASSERT_EQ(node->WaitLines(1, std::chrono::seconds(10)).size(), 1u) << node->Err();
}

// `at` throws for a line that never had a node. The stopped program stays in the map until
// `StartNode` replaces it.
void LabFixture::KillNode(int line) { nodes_.at(line)->Stop(SIGKILL, std::chrono::seconds(10)); }

std::string LabFixture::NodeList() const {
  const Json nodes = Json::array({{{"ip", Lab::kPingTarget}, {"port", kNodePort}}});
  return dir_.Write("nodes.json", nodes.dump());
}

std::string LabFixture::DispatchRoot() {
  return "http://" + std::string(Lab::kPingTarget) + ":" + std::to_string(kDispatchPort);
}

std::shared_ptr<NsHttpServer> LabFixture::DispatchAnswering(int line, int status, const std::string& body) const {
  // Both lambdas capture by value, because the handler runs after this call has returned.
  const auto answer = [status, body](httplib::Server& s) {
    s.Post(".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  auto server = std::make_shared<NsHttpServer>(lab_->NodeNs(line), Lab::kPingTarget, answer, kDispatchPort);
  // Thrown because gtest's fatal assertions work only in functions returning void.
  if (server->Port() < 0) throw std::runtime_error("no dispatch stand-in behind line " + std::to_string(line));
  return server;
}

std::shared_ptr<RogueNode> LabFixture::DispatchSilent(int line) const {
  const std::string address = std::string(Lab::kPingTarget) + ":" + std::to_string(kDispatchPort);
  return std::make_shared<RogueNode>(lab_->NodeNs(line), address, RogueNode::Fault::kSilent);
}

std::unique_ptr<RunningProgram> LabFixture::Start(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {BinPath("speedtest")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> all = env;
  // `emplace` leaves existing keys alone, so a value given in `env` wins over these defaults. Each
  // start rewrites the same settings file.
  all.emplace("SPEEDTEST_SETTINGS", dir_.Write("settings.json", settings_.dump()));
  all.emplace("SPEEDTEST_HOST_ROOT", root_);
  return std::make_unique<RunningProgram>(Lab::InNs(lab_->HostNs(), argv), all);
}

LabRun Finish(RunningProgram& program, std::chrono::seconds timeout) {
  LabRun run;
  run.exit_status = program.Wait(timeout);
  // A negative status means the program did not end in time. It is killed before its output and
  // usage are read, and the status stays negative so that the test can tell.
  if (run.exit_status < 0) program.Stop(SIGKILL, std::chrono::seconds(10));
  run.out = program.Out();
  run.err = program.Err();
  run.took = program.Took();
  run.cpu = program.CpuTime();
  run.max_rss_kb = program.MaxRssKb();
  run.results = Results(run.out);
  return run;
}

}  // namespace testing_util
