#include "collector/metrics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace collector {
namespace {

// What the alert rules read of a line: whether it is stale, and whether
// its last test failed (a stale line's last test may have failed too).
TEST(MetricsTest, TellWhetherALineIsStaleAndWhetherItsLastTestFailed) {
  const struct {
    const char* verdict;
    int64_t res;
    const char* stale;
    const char* failed;
  } cases[] = {
      {"meets", 0, "0", "0"},
      {"short", 0, "0", "0"},
      {"failed", 5, "0", "1"},
      {"stale", 0, "1", "0"},
      {"stale", 5, "1", "1"},
  };
  for (const auto& c : cases) {
    LineStatus line{.line = {"SN1", "ppp0", "tx"}, .last = {}, .judgement = {c.verdict, "nbw_95"}};
    line.last.Result = c.res;
    const std::string body = Metrics({line});
    const std::string labels = "{sn=\"SN1\",nic=\"ppp0\",direction=\"tx\"} ";
    EXPECT_NE(body.find("\nspeedtest_line_stale" + labels + c.stale + "\n"), std::string::npos)
        << c.verdict << " " << c.res << "\n" << body;
    EXPECT_NE(body.find("\nspeedtest_line_failed" + labels + c.failed + "\n"), std::string::npos)
        << c.verdict << " " << c.res << "\n" << body;
  }
}

}  // namespace
}  // namespace collector
