/*
 * Maps API names to the full URLs their requests go to. NewAPISet fills the table in one pass:
 * some paths hang off the `root` the caller gives, the others off hosts from the settings. URLOf
 * then answers from that table, so a set keeps the URLs it was built with even if the settings
 * change later.
 */
#include "dispatchcli/apiset/apiset.h"

#include <utility>

#include "settings/settings.h"

namespace apiset {
namespace {

// An endpoint's URL prefix from its host setting. A setting that already
// names its scheme is kept as it is, so that an operator can point an
// endpoint at a plain-http service.
std::string endpoint(const std::string& host) {
  if (host.find("://") != std::string::npos) return host;
  return "https://" + host;
}

}  // namespace

// Returns the object itself so that calls can be chained onto NewAPIPath().
APIPath& APIPath::SetURL(std::string u) {
  url = std::move(u);
  return *this;
}

APIPath NewAPIPath() { return APIPath{}; }

// Registering a name again replaces its earlier path.
void APISet::RegisterAPI(const API& api, const APIPath& path) { apis[api] = path; }

base::Result<std::string> APISet::URLOf(const API& api) const {
  const auto it = apis.find(api);
  // An unknown name and a registered one without a URL give the same error, so a successful result
  // is never empty.
  if (it == apis.end() || it->second.url.empty()) return base::Errorf("not support api=%s of http", api.c_str());
  return it->second.url;
}

APISet NewAPISet(const std::string& root) {
  // Read once, so all the hosts below come from the same snapshot.
  const settings::Settings s = settings::Current();
  const std::string nodeDetect = endpoint(s.node_detect_host);
  const std::pair<API, std::string> table[] = {
      {"report_mcinfo", root + "/v1/handle/gravlor/bandwidth/testing"},
      {"report_rx_mcinfo", root + "/v1/handle/gravlor/bandwidth/rx_testing_mutil"},
      {"speed_test", root + "/v1/handle/gravlor/bandwidth/testing/list"},
      {kSpeedTestRx, root + "/v1/handle/gravlor/bandwidth/rx_list_mutil"},
      {"detect", root + "/v1/handle/gravlor/detect/testing/list"},
      {"multi_province_detect", root + "/v1/handle/gravlor/detect/node/list"},
      {"new_detect", nodeDetect + "/v1.0/detect/list"},
      {"new_second_report_mcinfo", endpoint(s.second_report_host) + "/v1.0/detect/report"},
      {"new_first_report_mcinfo", endpoint(s.first_report_host) + "/v1.0/detect/report"},
      {kNewSpeedTestTx, nodeDetect + "/v1.0/speedtest/list"},
  };
  APISet set;
  for (const auto& [api, url] : table) set.RegisterAPI(api, NewAPIPath().SetURL(url));
  return set;
}

}  // namespace apiset
