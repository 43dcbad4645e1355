// Endpoints still at the build's placeholders. The default host names lie
// under the reserved .invalid domain, so a fresh install reaches no
// dispatch service and no collector; a run says so before its test, naming
// what to set, instead of leaving only "len(nodes) <= 0" and a failed
// lookup to guess from. Pure functions apart from the log; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/logger.h"

namespace common {

// One endpoint a run is about to use.
struct Endpoint {
  std::string what;    // "dispatch service", "report collector"
  std::string key;     // the settings key that sets it
  std::string value;   // its URL or host in force
  std::string option;  // the option to use instead: "--report_url URL"
};

// Whether `url_or_host` ("https://a.invalid/x", "a.invalid:80") names a
// host under the .invalid domain, which never resolves.
bool IsPlaceholder(const std::string& url_or_host);

// Logs one warning for each of `endpoints` that is a placeholder, naming its
// key, the settings file `settingsFile` and the option.
void WarnUnconfigured(const Logger& log, const std::vector<Endpoint>& endpoints, const std::string& settingsFile);

}  // namespace common
