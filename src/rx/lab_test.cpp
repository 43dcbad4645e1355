#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pullurl/fakeurls/fake_urls.h"
#include "pullurl/url_puller.h"
#include "testing_util/lab.h"
#include "testing_util/ns_http_server.h"
#include "testing_util/program.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_util::Lab;
using Json = nlohmann::json;

constexpr char kSn[] = "LAB_SN_0001";
constexpr char kCdnHost[] = "cdn.lab.invalid";
constexpr char kCdnKey[] = "0123456789abcdef0123456789abcdef";

// What one `speedtest rx --json` run printed, and how long it took.
struct RxRun {
  int exit_status = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
  std::map<std::string, Json> results;  // by line
};

// A line's per-second figures (Mb/s) of one kind from the progress blocks
// ("--Curnic-- nic", then "SUM: ... <kind>=X"): "bps", "nicSend" or "nicRecv".
std::vector<double> PerSecond(const std::string& progress, const std::string& nic, const std::string& kind) {
  std::vector<double> rates;
  std::istringstream lines(progress);
  std::string line;
  std::string current;
  const std::regex sum("^SUM: .* " + kind + "=([0-9.]+)Mb/s");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.starts_with("--Curnic-- ")) current = line.substr(11);
    if (current == nic && std::regex_search(line, m, sum)) rates.push_back(std::stod(m[1]));
  }
  return rates;
}

// The median over the second half of the run of a line's per-second
// figures of one kind: by then the line has settled.
double Steady(const std::string& progress, const std::string& nic, const std::string& kind = "nicRecv") {
  std::vector<double> rates = PerSecond(progress, nic, kind);
  if (rates.empty()) return 0;
  rates.erase(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2));
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += base::Sprintf("%02x", digest[i]);
  return hex;
}

// Download tests through the program on lab lines. The host's files (its
// SN, the URL list) lie below a host root whose /proc is the real one, so
// the lines' counters are read from the lab's host namespace.
class RxLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "the line lab needs root";
    root_ = dir_.path() + "/root";
    dir_.Write("root/etc/mestra/miner_sn", std::string(kSn) + "\n");
    dir_.Write("root/tmp/.efuse_sn", kSn);
    std::filesystem::create_directory_symlink("/proc", root_ + "/proc");
  }

  void Up(const std::vector<std::string>& rates) {
    auto lab = Lab::Up(rates);
    ASSERT_TRUE(lab.ok()) << lab.message();
    lab_ = std::move(*lab);
    collector_ = std::make_unique<testing_util::Collector>(lab_->HostNs());
    // The download test takes its lines from a dial-up host's description.
    Json lines = Json::array();
    for (size_t k = 1; k <= rates.size(); ++k) {
      lines.push_back({{"pppoe_device", Lab::LineNic(k)}, {"pppoe_ip", Lab::HostAddr(k)}, {"networkbw", "100"}});
    }
    const Json network = {{"type", "pppoe"}, {"pppoe_config", {{"run_mode", "host"}, {"pppoe_nics", lines}}}};
    network_ = dir_.Write("network.json", network.dump());
    settings_ = {{"ping_host", Lab::kPingTarget}, {"report_url", collector_->Url()}};
  }

  // Download nodes behind every line, one connection to each, so that a
  // line does not hang on a single connection's ramp; the node list file
  // naming them.
  std::string StartNodes(size_t lines) {
    Json list = Json::array();
    for (size_t k = 1; k <= lines; ++k) {
      for (const int port : {9000, 9001, 9002}) {
        const std::string address = Lab::NodeAddr(k) + ":" + std::to_string(port);
        nodes_.push_back(std::make_unique<testing_util::RunningProgram>(
            Lab::InNs(lab_->NodeNs(k), {testing_util::BinPath("speedtest-node"), "--tcpsafe", address, "--sn", "NODE"}),
            std::map<std::string, std::string>{}));
        EXPECT_EQ(nodes_.back()->WaitLines(1, 10s).size(), 1u) << nodes_.back()->Err();
        list.push_back({{"ip", Lab::NodeAddr(k)}, {"port", port}});
      }
    }
    return dir_.Write("nodes.json", list.dump());
  }

  // Runs `speedtest rx --json` with every line of the lab at 100 Mb/s.
  RxRun Run(const std::vector<std::string>& options, const std::string& duration) {
    const std::string settings = dir_.Write("settings.json", settings_.dump());
    std::vector<std::string> argv = {testing_util::BinPath("speedtest"), "rx", "--json", "--networkV2Json", network_,
                                     "--line_bw", "100Mb", "--duration", duration};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto start = std::chrono::steady_clock::now();
    const auto ran = testing_util::RunProgram(Lab::InNs(lab_->HostNs(), argv),
                                              {{"SPEEDTEST_SETTINGS", settings}, {"SPEEDTEST_HOST_ROOT", root_}});
    RxRun run{.exit_status = ran.exit_status, .out = ran.out, .err = ran.err,
              .took = std::chrono::steady_clock::now() - start, .results = {}};
    // One JSON result per line follows the totals line.
    const size_t total = run.out.find("----TOTAL----");
    std::istringstream results(total == std::string::npos ? "" : run.out.substr(run.out.find('\n', total)));
    while ((results >> std::ws).peek() != EOF) {
      Json r;
      results >> r;
      run.results[r["Nic"]] = r;
    }
    return run;
  }

  testing_util::TempDir dir_;
  std::string root_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<testing_util::Collector> collector_;
  std::vector<std::unique_ptr<testing_util::RunningProgram>> nodes_;
  std::string network_;
  Json settings_;
};

TEST_F(RxLabTest, ServerNodeModeMeasuresEachShapedLineAndReports) {
  Up({"50mbit", "20mbit"});
  const std::string nodes = StartNodes(2);
  // Long enough for the lines' first second, slower while the connections
  // ramp up, to weigh little in the whole test's rate.
  const RxRun run = Run({"--mode", "rx_server", "--direct_v2", nodes}, "20s");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The command returns one full duration after it starts.
  EXPECT_GE(run.took, 20s);
  EXPECT_LT(run.took, 21s);

  const std::map<std::string, double> shaped = {{"line1", 50}, {"line2", 20}};  // Mb/s
  for (const auto& [nic, rate] : shaped) {
    ASSERT_EQ(run.results.count(nic), 1u) << nic << "\n" << run.out;
    EXPECT_EQ(run.results.at(nic)["Code"], 0);
    EXPECT_NEAR(Steady(run.out, nic), rate, rate * 0.05) << nic << "\n" << run.out;
    // The download's upstream carries the ACKs and little else.
    EXPECT_LT(Steady(run.out, nic, "nicSend"), rate * 0.05) << nic << "\n" << run.out;
    const Json& r = run.results.at(nic);
    EXPECT_LT(r["SumSendByte"].get<double>(), 0.01 * r["SumRecvByte"].get<double>()) << r.dump();
    // The whole test counts from the first connection, as the seconds that
    // the result records do: those with a rate (a connection's first
    // second has none, lacking an earlier copy to compare with).
    std::vector<double> seconds = PerSecond(run.out, nic, "bps");
    std::erase(seconds, 0.0);
    ASSERT_FALSE(seconds.empty()) << nic;
    const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / static_cast<double>(seconds.size());
    EXPECT_NEAR(run.results.at(nic)["RecvBitps"].get<double>() / 1e6, mean, mean * 0.02) << nic << "\n" << run.out;
  }

  const auto bodies = collector_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json report = Json::parse(bodies[0]);
  ASSERT_EQ(report.size(), 2u) << bodies[0];
  for (const Json& record : report) {
    EXPECT_EQ(record["mode"], "rx");
    EXPECT_EQ(record["sn"], kSn);
    EXPECT_EQ(record["ebw"], 100000000.0);
    EXPECT_EQ(record["snic"], record["bnic"]);
    EXPECT_GT(record["bnr"].get<int64_t>(), 0);
    EXPECT_NEAR(record["et"].get<int64_t>() - record["st"].get<int64_t>(), 19, 1) << record;
  }
}

TEST_F(RxLabTest, RemoteUrlModeDownloadsTheListedFiles) {
  Up({"30mbit"});
  const fakeurls::FakeUrls files(lab_->NodeNs(1), Lab::NodeAddr(1));
  const std::string list = files.Url("/ok/big1") + "\r\n" + files.Url("/status/404") + "\r\n" + files.Url("/ok/big2");
  dir_.Write("root" + std::string(pullurl::kUrlsFile), list);
  const RxRun run = Run({"--count", "4"}, "12s");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.results.count("line1"), 1u) << run.out;
  const Json& r = run.results.at("line1");
  EXPECT_EQ(r["Code"], 0);
  EXPECT_EQ(r["Stats"].size(), 4u);
  EXPECT_NEAR(Steady(run.out, "line1"), 30, 30 * 0.1) << run.out;
}

// The CDN's edge: it answers a signed object URL with a redirect to the
// object, which it serves by byte range.
class CdnEdge {
 public:
  CdnEdge(const std::string& ns, const std::string& host)
      : server_(ns, host, [this](httplib::Server& s) { routes(s); }) {
    const std::string prefix = server_.Url("/");
    base_ = prefix + std::string(45 - prefix.size(), 'c') + "/";
  }

  // 46 characters, as the CDN's URLs begin.
  const std::string& Base() const { return base_; }
  int Redirected() const { return redirected_; }
  int Served() const { return served_; }
  int Refused() const { return refused_; }

 private:
  void routes(httplib::Server& s) {
    s.Get("/data/.*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string asked = req.get_header_value("Range");
      std::smatch range;
      if (!std::regex_match(asked, range, std::regex("bytes=0-([0-9]+)"))) return refuse(res);
      ++served_;
      const size_t size = std::stoul(range[1]) + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + range[1].str() + "/" + std::to_string(size));
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'c');
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    s.Get("/c+/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = "/" + req.matches[1].str();
      const std::string t = req.get_param_value("t");
      const bool signedWell = !t.empty() && req.get_param_value("sign") == Md5Hex(kCdnKey + path + t);
      if (!signedWell || req.get_header_value("Host") != kCdnHost || req.get_header_value("req_sn") != kSn) {
        return refuse(res);
      }
      ++redirected_;
      res.set_redirect(server_.Url("/data" + path));
    });
  }

  void refuse(httplib::Response& res) {
    ++refused_;
    res.status = 403;
  }

  std::atomic<int> redirected_{0};
  std::atomic<int> served_{0};
  std::atomic<int> refused_{0};
  testing_util::NsHttpServer server_;  // last: stops before the counters go
  std::string base_;
};

TEST_F(RxLabTest, CdnModeFollowsTheSignedRedirectAndAsksForARange) {
  Up({"30mbit"});
  const CdnEdge edge(lab_->NodeNs(1), Lab::NodeAddr(1));
  settings_["cdn_base_url"] = edge.Base();
  settings_["cdn_host"] = kCdnHost;
  settings_["cdn_key"] = kCdnKey;
  const RxRun run = Run({"--mode", "cdn_url", "--count", "4"}, "12s");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_EQ(run.results.count("line1"), 1u) << run.out;
  EXPECT_EQ(run.results.at("line1")["Code"], 0);
  EXPECT_GT(run.results.at("line1")["SumRecvByte"].get<int64_t>(), 0);
  EXPECT_GT(edge.Redirected(), 0);
  EXPECT_GT(edge.Served(), 0);
  EXPECT_EQ(edge.Refused(), 0);
}

}  // namespace
}  // namespace rx
