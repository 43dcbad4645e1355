// The shipped alert rules in a real Prometheus server, scraping a real
// collector: a line short of its contract raises its alert, a good one
// none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "collector/server.h"
#include "collector/store.h"
#include "collector/test_records.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace collector {
namespace {

// A port free on loopback now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // Port 0, left by the zeroed address, makes the kernel choose a free port; getsockname then
  // reads back which one it took.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// The alerts Prometheus holds now: (alertname, nic, state) of each.
std::vector<std::tuple<std::string, std::string, std::string>> Alerts(httplib::Client& prometheus) {
  std::vector<std::tuple<std::string, std::string, std::string>> alerts;
  const httplib::Result res = prometheus.Get("/api/v1/alerts");
  // A server still starting up gives no reply or an error status; both count as no alerts, so the
  // caller's wait simply asks again.
  if (!res || res->status != 200) return alerts;
  // With exceptions turned off, a broken body yields a discarded value instead of throwing out of
  // the wait.
  const nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) return alerts;
  for (const nlohmann::json& a : body["data"]["alerts"]) {
    // An alert about a whole target need not carry a nic label, so a missing one reads as empty
    // instead of throwing.
    alerts.emplace_back(a["labels"]["alertname"], a["labels"].value("nic", ""), a["state"]);
  }
  return alerts;
}

TEST(AlertsTest, PrometheusRaisesTheShortLinesAlertOnly) {
  if (std::system("command -v prometheus >/dev/null") != 0) GTEST_SKIP() << "prometheus (Debian's) missing";
  testing_util::TempDir dir;
  auto db = OpenDatabase(dir.path() + "/collector.db");
  ASSERT_TRUE(db.ok()) << db.message();
  auto store = Store::Open(std::move(*db));
  ASSERT_TRUE(store.ok()) << store.message();
  // Prometheus evaluates the rules by the real clock, so the records are dated back from now: both
  // lines get tests three, two and one hours old, differing in nic and in rate, 50e6 against 99e6.
  const int64_t now = UnixNow();
  std::vector<types::ExternalNicInfo> records;
  for (int64_t t = 3; t >= 1; --t) {
    records.push_back(LineRecord("SN1", "short0", "tx", now - t * 3600, 50e6));
    records.push_back(LineRecord("SN1", "good0", "tx", now - t * 3600, 99e6));
  }
  ASSERT_TRUE((*store)->Insert(records).ok());
  Server collector(**store, ServerConfig{}, common::Logger());
  ASSERT_TRUE(collector.Start().ok());

  // The port has to be known before Prometheus starts, as it goes on the command line and into the
  // client; the collector's own is read from it once it runs.
  const int port = FreePort();
  const std::string config = dir.Write(
      "prometheus.yml", base::Sprintf("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                      "rule_files:\n  - %s\n"
                                      "scrape_configs:\n  - job_name: speedtest-collector\n"
                                      "    static_configs:\n      - targets: ['127.0.0.1:%d']\n",
                                      COLLECTOR_ALERT_RULES, collector.port()));
  // Declared after the collector and the directory, so it is destroyed before the two things it
  // uses.
  testing_util::RunningProgram prometheus({"prometheus", "--config.file=" + config,
                                           "--storage.tsdb.path=" + dir.path() + "/tsdb",
                                           "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  httplib::Client api("127.0.0.1", port);
  // Until its first scrape Prometheus holds the collector as absent, so the
  // down alert is pending for a moment: wait for the alerts to settle.
  using Alert = std::tuple<std::string, std::string, std::string>;
  // The comparison is of the whole list: a pending state, a further alert such as one for good0,
  // or a second copy of this one keeps the wait going.
  const std::vector<Alert> want = {{"SpeedtestLineShort", "short0", "firing"}};
  std::vector<Alert> alerts;
  const bool settled = testing_util::WaitUntil(
      [&] {
        alerts = Alerts(api);
        return alerts == want;
      },
      std::chrono::seconds(60));
  std::string seen;
  for (const auto& [name, nic, state] : alerts) seen += name + " " + nic + " " + state + "\n";
  EXPECT_TRUE(settled) << seen << prometheus.Err().substr(0, 4000);
}

}  // namespace
}  // namespace collector
