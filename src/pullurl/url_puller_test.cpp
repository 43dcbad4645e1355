/*
 * Exercises the puller against a loopback server whose paths answer, fail, redirect or hang, and a
 * fake host that carries the URL list file. Besides the returned URLs, the tests compare log
 * messages, since these show which list was used and why a URL was dropped. The built-in list
 * lives in global settings, so the fixture installs its own before a test and puts the defaults
 * back afterwards.
 */
#include "pullurl/url_puller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "pullurl/fakeurls/fake_urls.h"
#include "settings/settings.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_host.h"
#include "testing_util/http_peers.h"
#include "testing_util/wait.h"

namespace pullurl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Long enough for any loopback answer, short enough for a test that waits it out.
constexpr std::chrono::seconds kTestCheckTimeout(2);

TEST(CheckWorkers, HalfTheListWithinBounds) {
  struct Case {
    size_t urls, workers;
  };
  // Covers rounding down (3 gives 1, 15 gives 7), the raised minimum for 0 and 1, and both sides
  // of the cap at 199 and 200.
  const std::vector<Case> cases = {{0, 1}, {1, 1}, {3, 1}, {15, 7}, {199, 99}, {200, 100}, {1000, 100}};
  for (const Case& c : cases) EXPECT_EQ(CheckWorkers(c.urls), c.workers) << "input: " << c.urls;
}

// A puller over a fake host (for the URL list file) and a loopback download
// server; the built-in list holds one good and one missing URL.
class UrlPullerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::Defaults();
    s.download_urls = builtIn();
    settings::Install(s);
  }
  void TearDown() override { settings::Install(settings::Defaults()); }

  urlPuller newPuller() { return urlPuller(log_.logger(), kTestCheckTimeout); }
  // The second URL answers 404, so a test that falls back to this list logs both but gets only the
  // first.
  std::vector<std::string> builtIn() const { return {fake_.Url("/ok/builtin"), fake_.Url("/status/404")}; }
  void writeUrlsFile(const std::string& content) const { host_.Write(kUrlsFile, content); }

  testing_util::FakeHost host_;
  fakeurls::FakeUrls fake_;
  testing_util::CapturedLog log_;
};

// Runs one URL at a time, so that a warning can be matched to the URL that caused it.
TEST_F(UrlPullerTest, GetAvailUrlsKeepsWhatAnswers200) {
  const fakedispatch::ClosedPort closed;
  // Sends a status line with no reason phrase, which the fake server's /status path does not do.
  const testing_util::RawHttpServer phraseless("HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  struct Case {
    std::string url;
    bool kept;
    std::string warning;  // the start of the warning logged for a URL not kept
  };
  // The cases cover the ways a check can end: 200 directly or after a redirect, another status, a
  // refused connection, a timeout and a URL that does not parse. Even 206, a success code, is
  // dropped, because only 200 counts. The held request is never released here, so it runs into the
  // two-second limit.
  const std::vector<Case> cases = {
      {fake_.Url("/ok/a"), true, ""},
      {fake_.Url("/redirect/a"), true, ""},
      {fake_.Url("/status/206"), false, "http status 206 Partial Content " + fake_.Url("/status/206") + "\n"},
      {fake_.Url("/status/404"), false, "http status 404 Not Found " + fake_.Url("/status/404") + "\n"},
      // As over HTTP/2, where no reason phrase comes: the standard one is printed.
      {phraseless.Url("/a"), false, "http status 503 Service Unavailable " + phraseless.Url("/a") + "\n"},
      {"http://" + closed.Address() + "/a", false, "reach url failed: "},
      {fake_.Url("/hold/a"), false, "reach url failed: "},
      {fake_.Url("/ok/a\n") + fake_.Url("/ok/b"), false, "NewRequest failed: "},
  };
  for (const Case& c : cases) {
    // A fresh log per case keeps earlier warnings out of the exact match below.
    testing_util::CapturedLog log;
    const base::Result<std::vector<std::string>> got =
        urlPuller(log.logger(), kTestCheckTimeout).getAvailUrls({c.url}, 5, "127.0.0.1", "");
    // A URL that fails its check still leaves the call itself successful, with an empty list.
    ASSERT_TRUE(got.ok()) << "input: " << c.url << ": " << got.message();
    // The redirected URL comes back as it was listed, not as the address it led to.
    EXPECT_EQ(*got, c.kept ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << "input: " << c.url;
    if (c.kept) {
      EXPECT_THAT(log.Messages("warn"), IsEmpty()) << "input: " << c.url;
    } else {
      EXPECT_THAT(log.Messages("warn"), ElementsAre(::testing::StartsWith(c.warning))) << "input: " << c.url;
    }
  }
}

TEST_F(UrlPullerTest, GetAvailUrlsStopsAtCount) {
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back(fake_.Url("/ok/" + std::to_string(i)));
  // Ten good URLs against counts below, equal to and above that number; 12 must give 10 without an
  // error.
  for (const int64_t count : {1, 3, 10, 12}) {
    const base::Result<std::vector<std::string>> got = newPuller().getAvailUrls(urls, count, "", "");
    ASSERT_TRUE(got.ok()) << "input: " << count << ": " << got.message();
    EXPECT_EQ(got->size(), static_cast<size_t>(std::min<int64_t>(count, 10))) << "input: " << count;
    // Only membership is checked, because five workers race and which URLs win is not fixed.
    for (const std::string& url : *got) EXPECT_THAT(urls, ::testing::Contains(url)) << "input: " << count;
  }
}

// Holds the requests open so that the number of checks running together can be counted.
TEST_F(UrlPullerTest, GetAvailUrlsChecksWithHalfTheListAtOnce) {
  std::vector<std::string> urls;
  for (int i = 0; i < 15; ++i) urls.push_back(fake_.Url("/hold/" + std::to_string(i)));
  // Uses the default 15-second check timeout instead of the short test one, giving the held
  // requests time to be counted and released.
  const urlPuller puller(log_.logger());
  // Runs in the background because the call blocks until Release. The count of 20 exceeds the 15
  // URLs, so no worker stops early.
  auto checking = std::async(std::launch::async, [&] { return puller.getAvailUrls(urls, 20, "", ""); });

  // 15 / 2 gives 7 workers, each stuck on one held request, so the number waiting settles at 7.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return fake_.Held() == 7; })) << "held: " << fake_.Held();
  fake_.Release();
  const base::Result<std::vector<std::string>> got = checking.get();

  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_THAT(*got, UnorderedElementsAreArray(urls));
  // The peak is read after the remaining 8 URLs were checked too, and shows that no eighth check
  // ever waited beside the others.
  EXPECT_EQ(fake_.MaxHeld(), 7);
}

// The dialer is made before any worker starts, so a bad address fails the whole call rather than
// one URL.
TEST_F(UrlPullerTest, GetAvailUrlsFailsOnABadBindAddress) {
  const base::Result<std::vector<std::string>> got = newPuller().getAvailUrls({fake_.Url("/ok/a")}, 1, "not-an-ip", "");
  EXPECT_THAT(got.status().message(), HasSubstr("laddr not-an-ip is invaild"));
}

TEST_F(UrlPullerTest, PullRxUrlsReadsTheListFileElseTheBuiltInList) {
  const std::string a = fake_.Url("/ok/a"), b = fake_.Url("/ok/b");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> listed;  // what is logged as "rx url:"
    std::vector<std::string> want;    // empty: "get no url"
  };
  // In the first case the blank line vanishes and the 500 is logged but not returned. Bare line
  // feeds leave one line with a newline inside, which fails to parse, so nothing is left. A file
  // of empty lines and a missing file both lead to the built-in list.
  const std::vector<Case> cases = {
      {"crlf lines", a + "\r\n" + fake_.Url("/status/500") + "\r\n\r\n" + b + "\r\n",
       {a, fake_.Url("/status/500"), b}, {a, b}},
      {"bare line feeds", a + "\n" + b, {a + "\n" + b}, {}},
      {"empty lines only", "\r\n\r\n", builtIn(), {fake_.Url("/ok/builtin")}},
      {"no file", std::nullopt, builtIn(), {fake_.Url("/ok/builtin")}},
  };
  for (const Case& c : cases) {
    if (c.file) {
      writeUrlsFile(*c.file);
    } else {
      // The previous case left its file on the fake host, so it has to go for this one.
      std::filesystem::remove(host_.Path(kUrlsFile));
    }
    testing_util::CapturedLog log;

    const base::Result<std::vector<std::string>> got =
        urlPuller(log.logger(), kTestCheckTimeout).PullRxUrls("ignored", "127.0.0.1", "", 5);

    if (c.want.empty()) {
      EXPECT_EQ(got.status().message(), "get no url") << "input: " << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << "input: " << c.name << ": " << got.message();
      EXPECT_THAT(*got, UnorderedElementsAreArray(c.want)) << "input: " << c.name;
    }
    const std::vector<std::string> info = log.Messages("info");
    std::vector<std::string> wantInfo;
    if (!c.file) {
      // One message for each of the five read attempts; the error text after "err" is not
      // compared.
      for (int i = 0; i < 5; ++i) wantInfo.push_back("read urls file fail,err");
    }
    if (c.listed == builtIn()) wantInfo.push_back("use built-in urls");
    for (const std::string& url : c.listed) wantInfo.push_back("rx url:" + url);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(info.size(), wantInfo.size()) << "input: " << c.name;
    for (size_t i = 0; i < info.size(); ++i) {
      EXPECT_THAT(info[i], ::testing::StartsWith(wantInfo[i])) << "input: " << c.name;
    }
  }
}

TEST_F(UrlPullerTest, CountMustBePositive) {
  // With a good URL available, the count is the only thing that can make PullRxUrls fail.
  writeUrlsFile(fake_.Url("/ok/a"));
  for (const int64_t count : {0, -1}) {
    EXPECT_EQ(newPuller().PullRxUrls("", "", "", count).status().message(), "count<=0") << "input: " << count;
    EXPECT_EQ(newPuller().PullRxCdnUrls("", "", "", count).status().message(), "count<=0") << "input: " << count;
  }
}

TEST_F(UrlPullerTest, PullRxCdnUrlsLogsWhatItMade) {
  const base::Result<std::vector<std::string>> got = newPuller().PullRxCdnUrls("", "", "", 3);

  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 3u);
  std::vector<std::string> listed;
  for (const std::string& url : *got) listed.push_back("rx url:" + url);
  // Compares the full list, so the URLs must be logged in the order returned, with no other info
  // message.
  EXPECT_EQ(log_.Messages("info"), listed);
}

TEST_F(UrlPullerTest, PrintfUrlWarnsAboutAnEmptyList) {
  newPuller().PrintfUrl({});
  EXPECT_THAT(log_.Messages("warn"), ElementsAre("get rx url fail"));
}

}  // namespace
}  // namespace pullurl
