// The run-time settings: every endpoint, host, salt, key and URL list the
// tool needs, and how many event loops carry a line's connections.
// Defaults come from the build; the JSON settings file named by
// SPEEDTEST_SETTINGS (default /etc/speedtest/settings.json) overrides any of
// them. Salts and keys are secrets: never log or print them.
// Current() and Install() are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace settings {

struct Settings {
  std::string report_url;          // default of the `report_url` option
  std::string dispatch_root;       // https URL, no trailing slash
  std::string node_detect_host;
  std::string first_report_host;
  std::string second_report_host;
  std::string sn_salt;             // 32 lowercase hex characters
  std::string dispatch_salt;       // 10 of [a-z0-9]
  std::string cdn_key;             // 32 lowercase hex characters
  std::string cdn_base_url;        // "http://" + host + "/", 46 characters
  std::string cdn_host;
  std::string ping_host;
  std::vector<std::string> download_urls;
  // Event loops of each line's tester, which share its connections; 0:
  // one per core.
  unsigned event_loops = 0;
};

// The build's defaults.
Settings Defaults();

// The settings file's path: $SPEEDTEST_SETTINGS, else /etc/speedtest/settings.json.
std::string FilePath();

// Defaults overridden by the file at `path`. A missing file means the
// defaults; an unreadable or invalid one is an error.
base::Result<Settings> LoadFile(const std::string& path);

// The settings in force for this process (the defaults until Install).
Settings Current();
void Install(Settings settings);

}  // namespace settings
