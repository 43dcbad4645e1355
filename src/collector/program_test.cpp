/*
 * Checks the option parser in process, then the built program from outside. The parser tests cover
 * the defaults and one refusal per case. The program test goes from the listening line to a post,
 * a read back over HTTP and a stop by signal, and each step needs the one before it.
 */
#include "collector/program.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/options.h"
#include "collector/test_records.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"

namespace collector {
namespace {

TEST(OptionsTest, DefaultsFollowTheTool) {
  const base::Result<Options> o = ParseOptions({});
  ASSERT_TRUE(o.ok()) << o.message();
  EXPECT_EQ(o->server.ingest_path, "/o_iaas_line_network_bandwidth");
  EXPECT_EQ(o->db, "/var/lib/speedtest/collector.db");
  EXPECT_EQ(o->server.host, "127.0.0.1");
  EXPECT_EQ(o->server.port, 8080);
  EXPECT_EQ(o->server.verdict.share, 0.9);
  EXPECT_EQ(o->server.verdict.stale_after, std::chrono::hours(48));
  EXPECT_EQ(o->server.verdict.window, std::chrono::hours(7 * 24));
}

TEST(OptionsTest, RefusesWhatCannotWork) {
  // The retention limit is the largest number of days whose seconds fit in int64_t:
  // 106751991167300 * 86400 is 9223372036854720000, and one more day would pass
  // 9223372036854775807.
  const struct {
    std::vector<std::string> args;
    // A part of the message is enough; the loop searches for it.
    std::string error;
  } cases[] = {
      {{"--listen", "8080"}, "listen 8080:"},
      {{"--listen", "127.0.0.1:70000"}, "port must be 0 to 65535"},
      {{"--path", "report"}, "path report: must start with /"},
      {{"--max-body", "0"}, "max-body 0: must be positive"},
      {{"--rate-limit", "-1"}, "rate-limit: must be 0 or more"},
      {{"--allow", "10.0.0.0/40"}, "allow 10.0.0.0/40: prefix length must be 0 to 32"},
      {{"--share", "0"}, "share: must be above 0 and at most 1"},
      {{"--share", "1.5"}, "share: must be above 0 and at most 1"},
      {{"--retention-days", "-3"}, "retention-days: must be 0 or more"},
      {{"--retention-days", "999999999999999"}, "retention-days 999999999999999: must be at most 106751991167300"},
      {{"--stale-after", "2d"}, "stale-after: unknown unit \"d\""},
      {{"--stale-after", "0"}, "stale-after 0: must be a second or more"},
      {{"--window", "-1h"}, "window -1h: must be a second or more"},
      {{"extra"}, "unexpected argument extra"},
  };
  for (const auto& c : cases) {
    const base::Result<Options> o = ParseOptions(c.args);
    ASSERT_FALSE(o.ok()) << "input: " << c.args.front();
    EXPECT_NE(o.message().find(c.error), std::string::npos) << "input: " << c.args.front() << "\n" << o.message();
  }
}

// The built program, as an operator runs it: it prints where it listens,
// stores what it is sent, and stops on SIGTERM with status 0.
TEST(ProgramTest, ServesUntilTerminated) {
  testing_util::TempDir dir;
  // Port 0 lets the system pick a free one, so runs side by side do not collide. The retention of
  // one day makes the sweep run as well, right after the listening line.
  testing_util::RunningProgram program({std::string(SPEEDTEST_BIN_DIR) + "/speedtest-collector", "--listen",
                                        "127.0.0.1:0", "--db", dir.path() + "/c.db", "--retention-days", "1"});
  const std::vector<std::string> lines = program.WaitLines(1, std::chrono::seconds(10));
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  ASSERT_TRUE(lines[0].starts_with("listening http 127.0.0.1:")) << lines[0];
  httplib::Client client("127.0.0.1", std::stoi(lines[0].substr(lines[0].rfind(':') + 1)));
  // A current time keeps the record clear of both limits: the one-day retention and the refusal of
  // tests that end over a day ahead.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string body = types::MarshalReport({LineRecord("SN1", "ppp0", "tx", now)}).value();
  const httplib::Result posted = client.Post(DefaultIngestPath(), body, "");
  // The result is false when no answer came at all, and must not be dereferenced then.
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  const httplib::Result lines_answer = client.Get("/api/lines");
  ASSERT_TRUE(lines_answer);
  EXPECT_NE(lines_answer->body.find("\"sn\":\"SN1\""), std::string::npos) << lines_answer->body;
  EXPECT_EQ(program.Stop(SIGTERM, std::chrono::seconds(10)), 0) << program.Err();
  // Searched after the stop, so that lines logged during shutdown count too.
  EXPECT_EQ(program.Err().find("\"sn\":"), std::string::npos) << "a body was logged: " << program.Err();
}

}  // namespace
}  // namespace collector
