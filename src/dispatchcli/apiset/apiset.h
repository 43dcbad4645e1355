// The table of the dispatch service's APIs: each name with its full URL.
// A plain value; its const operations are thread-safe.
#pragma once

#include <map>
#include <string>

#include "base/status.h"

namespace apiset {

using API = std::string;

// The APIs this system calls.
inline const API kSpeedTestRx = "speed_test_rx";
inline const API kNewSpeedTestTx = "new_speed_test_tx";

struct APIPath {
  std::string url;

  APIPath& SetURL(std::string u);
};

APIPath NewAPIPath();

struct APISet {
  std::map<API, APIPath> apis;

  void RegisterAPI(const API& api, const APIPath& path);

  // "not support api=<api> of http" when `api` is not registered or has no URL.
  base::Result<std::string> URLOf(const API& api) const;
};

// The ten APIs: six under the dispatch root `root` (no trailing slash) and
// four on the node-detect and report endpoints whose hosts are settings.
APISet NewAPISet(const std::string& root);

}  // namespace apiset
