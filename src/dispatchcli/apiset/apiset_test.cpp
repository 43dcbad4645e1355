/*
 * Checks the table that NewAPISet builds, name by name, and the lookups that must fail. The
 * fixture installs settings with three different hosts before each test, because four of the URLs
 * are put together from them, and restores the defaults afterwards so that a later test does not
 * see these hosts.
 */
#include "dispatchcli/apiset/apiset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"

namespace apiset {
namespace {

class APISetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::Defaults();
    s.node_detect_host = "detect.example";
    s.first_report_host = "first.example";
    s.second_report_host = "http://127.0.0.1:8080";
    settings::Install(s);
  }
  void TearDown() override { settings::Install(settings::Defaults()); }
};

TEST_F(APISetTest, KnowsTheTenAPIs) {
  struct Case {
    API api;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"report_mcinfo", "https://root.example/v1/handle/gravlor/bandwidth/testing"},
      {"report_rx_mcinfo", "https://root.example/v1/handle/gravlor/bandwidth/rx_testing_mutil"},
      {"speed_test", "https://root.example/v1/handle/gravlor/bandwidth/testing/list"},
      {"speed_test_rx", "https://root.example/v1/handle/gravlor/bandwidth/rx_list_mutil"},
      {"detect", "https://root.example/v1/handle/gravlor/detect/testing/list"},
      {"multi_province_detect", "https://root.example/v1/handle/gravlor/detect/node/list"},
      {"new_detect", "https://detect.example/v1.0/detect/list"},
      {"new_second_report_mcinfo", "http://127.0.0.1:8080/v1.0/detect/report"},
      {"new_first_report_mcinfo", "https://first.example/v1.0/detect/report"},
      {"new_speed_test_tx", "https://detect.example/v1.0/speedtest/list"},
  };
  const APISet set = NewAPISet("https://root.example");
  // With equal sizes and each listed name found below, the table has no room for a name beyond
  // these.
  EXPECT_EQ(set.apis.size(), cases.size());
  for (const Case& c : cases) {
    const base::Result<std::string> url = set.URLOf(c.api);
    ASSERT_TRUE(url.ok()) << "input: " << c.api << ": " << url.message();
    EXPECT_EQ(*url, c.url) << "input: " << c.api;
  }
}

TEST_F(APISetTest, RefusesUnknownAndEmptyAPIs) {
  APISet set = NewAPISet("https://root.example");
  // A name that is registered but has no URL must fail just like one that was never registered.
  set.RegisterAPI("blank", NewAPIPath());
  for (const API& api : {API("nope"), API("blank"), API("")}) {
    const base::Result<std::string> url = set.URLOf(api);
    ASSERT_FALSE(url.ok()) << "input: " << api;
    EXPECT_EQ(url.message(), "not support api=" + api + " of http") << "input: " << api;
  }
}

}  // namespace
}  // namespace apiset
