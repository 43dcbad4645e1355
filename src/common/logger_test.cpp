/*
 * Tests the logger through a sink that stores lines in memory, which Entries parses back into
 * JSON. The cases cover key order, level filtering, stack traces, sampling, the discarding logger
 * and concurrent writers, and the last one checks the range of accepted level numbers.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

namespace common {
namespace {

// Collects the lines a logger writes.
class LoggerTest : public ::testing::Test {
 protected:
  Logger Make(Level level) {
    // The sink captures the fixture, so a logger made here must not be used after the test ends.
    return NewLogger(level, [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<nlohmann::ordered_json> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    // parse throws on malformed text, so reading the entries also proves that each line is
    // complete JSON.
    for (const auto& l : lines_) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, EntryHasKeysInOrder) {
  Logger log = Make(Level::kInfo).Named("SpeedTester").With({{"runid", "r1"}});
  // The comma expression keeps the call and __LINE__ on one source line, which the caller check
  // below relies on.
  const int line = (log.Infow("report to x", {{"code", 3}}), __LINE__);  // the line of the call
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[0].items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this compares the order in which the keys were written,
  // context fields before call fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "logger", "caller", "msg", "runid", "code"}));
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["logger"], "SpeedTester");
  EXPECT_EQ(entries[0]["msg"], "report to x");
  EXPECT_TRUE(std::regex_match(entries[0]["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(entries[0]["caller"], "common/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(lines_[0].back(), '\n');
}

TEST_F(LoggerTest, UnnamedLoggerHasNoLoggerKey) {
  Make(Level::kInfo).Infof("get %d nodes from %s", 3, std::string("file"));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].contains("logger"));
  EXPECT_EQ(entries[0]["msg"], "get 3 nodes from file");
}

TEST_F(LoggerTest, LevelsBelowTheMinimumAreDropped) {
  struct Case {
    Level min;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {Level::kDebug, {"debug", "info", "warn", "error"}},
      {Level::kInfo, {"info", "warn", "error"}},
      {Level::kError, {"error"}},
  };
  for (const auto& c : cases) {
    // The cases share the fixture's store, so the lines of the previous one must go first.
    lines_.clear();
    Logger log = Make(c.min);
    log.Debugw("m");
    log.Infow("m");
    log.Warnw("m");
    log.Errorw("m");
    std::vector<std::string> levels;
    for (const auto& e : Entries()) levels.push_back(e["level"]);
    EXPECT_EQ(levels, c.written) << "min level " << static_cast<int>(c.min);
  }
}

TEST_F(LoggerTest, ErrorsCarryAStackTrace) {
  Logger log = Make(Level::kDebug);
  log.Warnw("w");
  log.Errorw("e");
  const auto entries = Entries();
  EXPECT_FALSE(entries[0].contains("stacktrace"));
  EXPECT_TRUE(entries[1].contains("stacktrace"));
}

TEST_F(LoggerTest, IdenticalMessagesAreSampledWithinAWindow) {
  // A window of an hour is meant to hold all the entries, as a rollover would restart the counts.
  // The sink takes no lock because a single thread logs.
  Logger log = NewLogger(Level::kInfo, [this](std::string_view line) { lines_.emplace_back(line); },
                         std::chrono::seconds(3600));
  for (int i = 0; i < 350; ++i) log.Infow("same");
  log.Warnw("same");   // another level counts apart
  log.Infow("other");  // another message counts apart
  // 100 first, then the 200th and 300th.
  EXPECT_EQ(lines_.size(), 102u + 2u);
}

TEST_F(LoggerTest, DiscardingLoggerWritesNothing) {
  Logger quiet;
  EXPECT_FALSE(quiet.Enabled(Level::kError));
  quiet.Errorw("nothing");
  // Derived loggers copy the missing Core, so they discard as well.
  quiet.Named("x").With({{"a", 1}}).Infof("%d", 1);
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
  Logger log = Make(Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      // Letter and number make each of the 200 messages unique, so sampling drops none and the
      // count below is exact.
      for (int i = 0; i < 50; ++i) log.Infow(std::string(2000, static_cast<char>('a' + t)) + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Entries().size(), 200u);  // every line parses on its own
}

TEST(StdLoggerTest, RefusesUnknownLevels) {
  // Levels run from -1 to 2, so 5 lies outside.
  EXPECT_TRUE(NewStdLoggerImpl(-1).ok());
  EXPECT_TRUE(NewStdLoggerImpl(0).ok());
  EXPECT_FALSE(NewStdLoggerImpl(5).ok());
}

}  // namespace
}  // namespace common
