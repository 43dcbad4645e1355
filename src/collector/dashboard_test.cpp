#include "collector/dashboard.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "collector/server.h"
#include "collector/test_records.h"
#include "testing_util/temp_dir.h"

namespace collector {
namespace {

// The dashboard of a seeded collector, opened in headless Chromium.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium >/dev/null") != 0) GTEST_SKIP() << "chromium is not installed";
    auto db = OpenDatabase(dir_.path() + "/collector.db");
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db));
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
    // A day of hourly tests on one line that falls short towards its end,
    // and a line of another host that meets its contract.
    std::vector<types::ExternalNicInfo> records;
    for (int hour = 0; hour < 24; ++hour) {
      types::ExternalNicInfo r = LineRecord("SN-A1", "ppp0", "tx", 1700000000 + hour * 3600, 98e6 - hour * 1e6);
      r.AvgLossRate = 0.002 * (hour % 5);
      records.push_back(r);
    }
    records.push_back(LineRecord("SN-B2", "eth1", "rx", 1700050000, 480e6, 500e6));
    ASSERT_TRUE(store_->Insert(records).ok());
    ServerConfig config;
    config.now = [] { return int64_t{1700090000}; };  // two hours after the last test
    server_ = std::make_unique<Server>(*store_, config, common::Logger());
    ASSERT_TRUE(server_->Start().ok());
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  }

  // Runs Chromium on the page with `action` ("--dump-dom" or a screenshot)
  // and returns what it wrote to standard output; its log goes to log_.
  std::string Chromium(const std::string& action) {
    const std::string out = dir_.path() + "/chromium.out";
    log_ = dir_.path() + "/chromium.log";
    // Root needs --no-sandbox; the virtual time budget lets the page's
    // requests finish before the page is dumped or drawn.
    const std::string command = "cd " + dir_.path() +
                                " && timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                "--enable-logging=stderr --v=0 --virtual-time-budget=10000 "
                                "--window-size=1200,1000 " +
                                action + " " + url_ + " >" + out + " 2>" + log_;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return base::ReadFile(out).value();
  }

  // The page's console messages (every level: the page writes none unless
  // something failed), as Chromium logs them.
  std::string ConsoleLines() {
    const std::string log = base::ReadFile(log_).value();
    std::string lines;
    const std::regex console(R"(.*:CONSOLE[^\]]*\].*)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), console); it != std::sregex_iterator(); ++it) {
      lines += it->str() + "\n";
    }
    return lines;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::string log_;
};

TEST_F(DashboardTest, ShowsEveryLineWithItsVerdict) {
  const std::string dom = Chromium("--dump-dom");
  EXPECT_EQ(ConsoleLines(), "");
  EXPECT_NE(dom.find("<td>SN-A1</td><td>ppp0</td><td>tx</td><td>2023-11-15 21:13</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>NIC</td><td class=\"num\">75.0</td><td class=\"num\">100.0</td><td class=\"num\">100</td>"),
            std::string::npos)
      << dom;
  // Its last test falls short; 9 of its 24 tests of the day met the contract.
  EXPECT_NE(dom.find("<td class=\"short\">short</td><td class=\"num\">9 of 24</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>SN-B2</td><td>eth1</td><td>rx</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td class=\"meets\">meets</td>"), std::string::npos) << dom;
  // The first line's chart is drawn.
  EXPECT_NE(dom.find("<h2 id=\"chart-title\">SN-A1 ppp0 tx</h2>"), std::string::npos) << dom;
}

// Records stored before the collector refused such figures: the first line
// of the table ends at the end of time, and every figure is odd.
TEST_F(DashboardTest, ShowsWhateverTheDatabaseHolds) {
  types::ExternalNicInfo odd = LineRecord("SN-0", "ppp9", "tx", std::numeric_limits<int64_t>::max(), -5, 1e308);
  odd.StartTime = std::numeric_limits<int64_t>::min();
  odd.AvgLossRate = -1;
  odd.ExpBpsPercent = -7;
  ASSERT_TRUE(store_->Insert({odd}).ok());
  const std::string dom = Chromium("--dump-dom");
  EXPECT_EQ(ConsoleLines(), "");
  for (const char* row : {"<td>SN-0</td><td>ppp9</td><td>tx</td>", "<td>SN-A1</td><td>ppp0</td><td>tx</td>",
                          "<td>SN-B2</td><td>eth1</td><td>rx</td>"}) {
    EXPECT_NE(dom.find(row), std::string::npos) << row << "\n" << dom;
  }
}

TEST_F(DashboardTest, DrawsALineChart) {
  const std::filesystem::path shot = std::filesystem::path(COLLECTOR_SCREENSHOT_DIR) / "dashboard.png";
  std::filesystem::create_directories(shot.parent_path());
  std::filesystem::remove(shot);
  Chromium("--screenshot=" + shot.string());
  EXPECT_EQ(ConsoleLines(), "");
  ASSERT_TRUE(std::filesystem::exists(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 20000u) << "a chart draws more than a blank page";
  std::cout << "screenshot: " << shot.string() << "\n";
}

}  // namespace
}  // namespace collector
