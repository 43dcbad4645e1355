/*
 * Checks which spellings of a host count as placeholders and the exact warnings that follow from
 * them. The first test feeds IsPlaceholder alone; the second runs WarnUnconfigured on a captured
 * log and compares all its entries, so an extra, missing or reordered warning fails too.
 */
#include "common/unconfigured.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing_util/captured_log.h"

namespace common {
namespace {

TEST(IsPlaceholderTest, OnlyHostsUnderInvalid) {
  struct Case {
    std::string value;
    bool placeholder;
  };
  const std::vector<Case> cases = {
      {"http://report.speedtest.invalid/o_iaas_line_network_bandwidth", true},
      {"https://dispatch.speedtest.invalid", true},
      {"node-detect.speedtest.invalid", true},
      {"node-detect.speedtest.invalid:8443", true},
      {"https://user@dispatch.INVALID./v1", true},
      {"invalid", true},
      {"http://collector.example.net/o_iaas_line_network_bandwidth", false},
      {"http://127.0.0.1:8080/report", false},
      {"http://[::1]:8080/report", false},
      {"https://invalid.example.net", false},
      {"http://example.net/x.invalid", false},
      {"http://notinvalid/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholder(c.value), c.placeholder) << "input: " << c.value;
}

TEST(WarnUnconfiguredTest, OneWarningPerPlaceholder) {
  testing_util::CapturedLog log;
  // The middle endpoint shares its key with the last but has a real host, so the value alone must
  // decide which one is warned about.
  WarnUnconfigured(log.logger(),
                   {{"dispatch service", "node_detect_host", "node-detect.speedtest.invalid", "--direct_v2 FILE"},
                    {"report collector", "report_url", "http://collector.example.net/r", "--report_url URL"},
                    {"report collector", "report_url", "http://report.speedtest.invalid/r", "--report_url URL"}},
                   "/etc/speedtest/settings.json");
  EXPECT_EQ(log.Entries(),
            (std::vector<testing_util::CapturedLog::Entry>{
                {"warn",
                 "dispatch service not configured: \"node_detect_host\" is still node-detect.speedtest.invalid; set "
                 "it in /etc/speedtest/settings.json or use --direct_v2 FILE"},
                {"warn",
                 "report collector not configured: \"report_url\" is still http://report.speedtest.invalid/r; set it "
                 "in /etc/speedtest/settings.json or use --report_url URL"},
            }));
}

}  // namespace
}  // namespace common
