#include "collector/dashboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collector/server.h"
#include "collector/test_records.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace collector {
namespace {

using nlohmann::json;

// Headless Chromium, driven over the DevTools protocol on a pipe (one JSON
// message per NUL-terminated frame) with one page open. It takes seconds
// to start, so every test shares one.
class Browser {
 public:
  explicit Browser(const std::string& profile) {
    int commands[2];
    int replies[2];
    if (pipe(commands) != 0 || pipe(replies) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The protocol's pipe is the browser's descriptors 3 (in) and 4 (out).
      dup2(commands[0], 3);
      dup2(replies[1], 4);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      // Root needs --no-sandbox.
      execlp("chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--window-size=1200,1000", ("--user-data-dir=" + profile).c_str(), "about:blank", nullptr);
      _exit(127);
    }
    close(commands[0]);
    close(replies[1]);
    to_ = commands[1];
    from_ = replies[0];
    const json target = Call("Target.createTarget", {{"url", "about:blank"}}, "");
    session_ = Call("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}}, "")
                   .value("sessionId", "");
    for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"}) Call(domain);
  }

  ~Browser() {
    close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return !session_.empty(); }

  // Sends a command to the page (or, with an empty session, the browser)
  // and returns its result; an error or no answer within 20 s fails the test.
  json Call(const std::string& method, const json& params = json::object(), std::optional<std::string> session = {}) {
    const json answer = Ask(method, params, session);
    if (answer.contains("error")) ADD_FAILURE() << method << ": " << answer["error"].dump();
    return answer.value("result", json::object());
  }

  // Whether `script` is true in the page. An evaluation that a navigation
  // cuts short is not: the page it asked about is gone.
  bool Holds(const std::string& script) {
    const json answer = Ask("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}});
    return answer.value("result", json::object()).value("result", json::object()).value("value", json()) == true;
  }

  // The value of a script run in the page, awaited if it is a promise.
  json Evaluate(const std::string& script) {
    const json result =
        Call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails")) ADD_FAILURE() << script << ": " << result["exceptionDetails"].dump();
    return result.value("result", json::object()).value("value", json());
  }

  // What the page wrote to its console, and its errors, since the last call.
  std::string TakeConsole() { return std::exchange(console_, ""); }

 private:
  // The browser's whole answer to a command, with its result or its error;
  // no answer within 20 s fails the test.
  json Ask(const std::string& method, const json& params, std::optional<std::string> session = {}) {
    json command = {{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (const std::string s = session.value_or(session_); !s.empty()) command["sessionId"] = s;
    const std::string frame = command.dump() + '\0';
    if (write(to_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return json::object();
    for (;;) {
      const json message = Read();
      if (message.is_null()) {
        ADD_FAILURE() << method << ": no answer";
        return json::object();
      }
      if (message.value("id", 0) == last_id_) return message;
    }
  }

  // The next message, noting console events; null when none comes in time.
  json Read() {
    for (;;) {
      if (const size_t end = buffer_.find('\0'); end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        const std::string method = message.value("method", "");
        // The browser asks for a favicon of its own accord; the page names none.
        const json entry = message.value("params", json::object()).value("entry", json::object());
        const bool favicon = entry.value("url", "").ends_with("/favicon.ico");
        const bool console = method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
                             method == "Log.entryAdded";
        if (console && !favicon) {
          console_ += message["params"].dump() + "\n";
        }
        return message;
      }
      pollfd p{from_, POLLIN, 0};
      char chunk[65536];
      const ssize_t n = poll(&p, 1, 20000) == 1 ? read(from_, chunk, sizeof chunk) : -1;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int last_id_ = 0;
  std::string session_;
  std::string buffer_;
  std::string console_;
};

// The dashboard of a seeded collector, in headless Chromium.
class DashboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v chromium >/dev/null") != 0) return;
    profile_ = new testing_util::TempDir();
    browser_ = new Browser(profile_->path());
  }

  static void TearDownTestSuite() {
    delete browser_;
    delete profile_;
    browser_ = nullptr;
    profile_ = nullptr;
  }

  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(browser_->ok()) << "chromium did not start";
    auto db = OpenDatabase(dir_.path() + "/collector.db");
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db));
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
    // A day of hourly tests on one line that falls short towards its end,
    // a line of another host that meets its contract, one that has not
    // reported for days and one whose last run failed.
    std::vector<types::ExternalNicInfo> records;
    for (int hour = 0; hour < 24; ++hour) {
      types::ExternalNicInfo r = LineRecord("SN-A1", "ppp0", "tx", 1700000000 + hour * 3600, 98e6 - hour * 1e6);
      r.AvgLossRate = 0.002 * (hour % 5);
      records.push_back(r);
    }
    records.push_back(LineRecord("SN-B2", "eth1", "rx", 1700050000, 480e6, 500e6));
    records.push_back(LineRecord("SN-C3", "wan0", "tx", 1699000000));
    types::ExternalNicInfo failed = LineRecord("SN-D4", "eth0", "rx", 1700080000);
    failed.Result = 1;
    records.push_back(failed);
    ASSERT_TRUE(store_->Insert(records).ok());
    ServerConfig config;
    config.now = [] { return int64_t{1700090000}; };  // two hours after the last test
    server_ = std::make_unique<Server>(*store_, config, common::Logger());
    ASSERT_TRUE(server_->Start().ok());
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
    browser_->TakeConsole();
  }

  void TearDown() override {
    // The page writes to its console only when something failed.
    if (browser_ != nullptr) {
      EXPECT_EQ(browser_->TakeConsole(), "");
    }
  }

  // Opens the page at `query` and waits until it is drawn.
  void Open(const std::string& query) {
    browser_->Call("Page.navigate", {{"url", url_ + query}});
    WaitUntilDrawn(url_ + query);
  }

  // Clicks the page's link named `text` and waits until the page it leads
  // to is drawn. The click comes after the answer, so that the navigation
  // cannot cut the evaluation short.
  void Follow(const std::string& text) {
    const json href = browser_->Evaluate(
        "(() => { const a = [...document.querySelectorAll('a')].find((a) => a.textContent === " + json(text).dump() +
        "); setTimeout(() => a.click()); return a.href; })()");
    ASSERT_TRUE(href.is_string()) << text;
    WaitUntilDrawn(href.get<std::string>());
  }

  // Until the page at `url` shows its chart or says why it has none.
  void WaitUntilDrawn(const std::string& url) {
    const std::string drawn = "location.href === " + json(url).dump() +
                              " && document.readyState === 'complete' && (document.getElementById('chart-count')"
                              ".textContent !== '' || document.getElementById('status').textContent !== '')";
    EXPECT_TRUE(testing_util::WaitUntil([&] { return browser_->Holds(drawn); })) << url;
  }

  // What the page shows: each row's host, line, direction and verdict, the
  // chart's title and caption, and how many tests the chart holds.
  struct View {
    std::vector<std::string> rows;
    std::string chart;
    std::string caption;
    int points = -1;
  };
  View Seen() {
    const json seen = browser_->Evaluate(R"(({
      rows: [...document.querySelectorAll('#fleet tbody tr')].map((r) =>
          [0, 1, 2, 9].map((i) => r.cells[i].textContent).join(' ')),
      chart: document.getElementById('chart-title').textContent,
      caption: document.getElementById('chart-count').textContent,
      points: Chart.getChart('chart') ? Chart.getChart('chart').getDatasetMeta(0).data.length : -1,
    }))");
    if (!seen.is_object()) return {};
    return {seen["rows"].get<std::vector<std::string>>(), seen["chart"], seen["caption"], seen["points"]};
  }

  std::string Dom() { return browser_->Evaluate("document.documentElement.outerHTML").get<std::string>(); }

  static testing_util::TempDir* profile_;
  static Browser* browser_;
  testing_util::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

testing_util::TempDir* DashboardTest::profile_ = nullptr;
Browser* DashboardTest::browser_ = nullptr;

TEST_F(DashboardTest, ShowsEveryLineWithItsVerdict) {
  Open("");
  const std::string dom = Dom();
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
  Open("");
  EXPECT_EQ(Seen().rows, (std::vector<std::string>{"SN-0 ppp9 tx meets", "SN-A1 ppp0 tx short",
                                                   "SN-B2 eth1 rx meets", "SN-C3 wan0 tx stale",
                                                   "SN-D4 eth0 rx failed"}));
  EXPECT_EQ(Seen().chart, "SN-0 ppp9 tx");
}

// Each step clicks one of the page's filters or column heads, as a user
// would, and reads the rows it leaves and the address it can be bookmarked at.
TEST_F(DashboardTest, FiltersAndSortsThroughItsControls) {
  struct Step {
    const char* click;
    const char* query;
    std::vector<std::string> rows;
  };
  const std::string a1 = "SN-A1 ppp0 tx short", b2 = "SN-B2 eth1 rx meets", c3 = "SN-C3 wan0 tx stale",
                    d4 = "SN-D4 eth0 rx failed";
  const Step steps[] = {
      {"short, stale or failed", "?show=attention", {a1, c3, d4}},
      {"Verdict", "?show=attention&sort=verdict", {d4, a1, c3}},  // the worst first
      {"Verdict", "?show=attention&sort=-verdict", {c3, a1, d4}},
      {"Last test (UTC)", "?show=attention&sort=last", {c3, d4, a1}},
      {"stale", "?show=stale&sort=last", {c3}},
      {"failed", "?show=failed&sort=last", {d4}},
      {"short", "?show=short&sort=last", {a1}},
      {"every line", "?sort=last", {c3, b2, d4, a1}},
      {"Line", "?sort=line", {d4, b2, a1, c3}},
      {"Host", "", {a1, b2, c3, d4}},
  };
  Open("");
  EXPECT_EQ(Seen().rows, (std::vector<std::string>{a1, b2, c3, d4}));
  for (const Step& step : steps) {
    Follow(step.click);
    EXPECT_EQ(browser_->Evaluate("location.search"), step.query) << step.click;
    EXPECT_EQ(Seen().rows, step.rows) << step.click << " " << step.query;
  }
}

// Older tests of the first line, and a test before the year, fall in or out
// of the chart as the range changes; the range stays when another line is
// chosen.
TEST_F(DashboardTest, ChartsTheChosenRange) {
  const int64_t last = 1700000000 + 23 * 3600;
  constexpr int64_t kDay = 24 * 3600;
  std::vector<types::ExternalNicInfo> older;
  for (int64_t days : {3, 20, 200, 400}) older.push_back(LineRecord("SN-A1", "ppp0", "tx", last - days * kDay));
  ASSERT_TRUE(store_->Insert(older).ok());
  struct Step {
    const char* click;
    const char* query;
    const char* chart;
    int points;
  };
  const Step steps[] = {
      {"day", "?range=day", "SN-A1 ppp0 tx", 24},
      {"month", "?range=month", "SN-A1 ppp0 tx", 26},
      {"year", "?range=year", "SN-A1 ppp0 tx", 27},
      {"week", "", "SN-A1 ppp0 tx", 25},
  };
  Open("?range=year");
  for (const Step& step : steps) {
    Follow(step.click);
    EXPECT_EQ(browser_->Evaluate("location.search"), step.query) << step.click;
    const View view = Seen();
    EXPECT_EQ(view.chart, step.chart) << step.click;
    EXPECT_EQ(view.points, step.points) << step.click;
    EXPECT_EQ(view.caption, std::to_string(step.points) + " tests up to 2023-11-15 21:13") << step.click;
  }
  // Choosing a line by its row keeps the range and names the line in the address.
  Follow("day");
  browser_->Evaluate("[...document.querySelectorAll('#fleet tbody tr')].find((r) => r.cells[0].textContent === "
                     "'SN-B2').click()");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Seen().chart == "SN-B2 eth1 rx"; })) << Seen().chart;
  EXPECT_EQ(browser_->Evaluate("location.search"), "?range=day&sn=SN-B2&nic=eth1&mode=rx");
  Follow("year");
  EXPECT_EQ(Seen().chart, "SN-B2 eth1 rx");
  EXPECT_EQ(Seen().caption, "1 test up to 2023-11-15 12:06");
}

}  // namespace
}  // namespace collector
