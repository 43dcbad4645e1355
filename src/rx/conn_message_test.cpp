/*
 * Checks the JSON text of a request by parsing it back: the order of its keys, its attributes, and
 * its time in several zones. The time cases switch the zone of the whole process, through a guard
 * object that puts the old one back.
 */
#include "rx/conn_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rx {
namespace {

using namespace std::chrono_literals;

// Sets the process's time zone while it lives.
class TimeZone {
 public:
  explicit TimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz.c_str(), 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the new value take effect.
    tzset();
  }
  ~TimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(ConnMangerMessageTest, DumpWritesTheKeysInOrder) {
  ConnMangerMessage sub = NewConnMangerMessage(kActionSub, "123456", {{kAttrClientID, "42"}});
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  const auto j = nlohmann::ordered_json::parse(sub.Dump());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "tester_id", "Attr", "info", "time"}));
  EXPECT_EQ(j["action"], "sub");
  EXPECT_EQ(j["tester_id"], "123456");
  EXPECT_EQ(j["Attr"], nlohmann::json({{"ClientID", "42"}}));
  EXPECT_EQ(j["info"], "");
  EXPECT_LE(std::chrono::system_clock::now() - sub.Time, 10s);

  const auto add = nlohmann::json::parse(NewConnMangerMessage(kActionAdd, "1").Dump());
  EXPECT_TRUE(add["Attr"].is_null());
}

TEST(ConnMangerMessageTest, TimeIsLocalRfc3339WithFraction) {
  struct Case {
    std::string tz;
    std::chrono::nanoseconds fraction;
    std::string want;
  };
  // A POSIX zone counts its offset westwards, so "CST-8" is eight hours ahead of UTC and moves
  // 22:13:20 to 06:13:20 on the next day.
  const std::vector<Case> cases = {
      {"UTC0", 120ms, "2023-11-14T22:13:20.12Z"},
      {"CST-8", 123456789ns, "2023-11-15T06:13:20.123456789+08:00"},
      {"<-0330>3:30", 1ns, "2023-11-14T18:43:20.000000001-03:30"},
      {"UTC0", 0ns, "2023-11-14T22:13:20Z"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the old zone is back before the next case.
    const TimeZone zone(c.tz);
    ConnMangerMessage message;
    message.Time = std::chrono::system_clock::time_point(1700000000s + c.fraction);
    EXPECT_EQ(nlohmann::json::parse(message.Dump())["time"], c.want) << "input: " << c.tz << " " << c.fraction.count();
  }
}

}  // namespace
}  // namespace rx
