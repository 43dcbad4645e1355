/*
 * Builds the settings from the compiled-in defaults and a JSON file, and holds the set in force
 * for the process. LoadFile starts from the full defaults and lets Apply overwrite the keys the
 * file gives, so a partial file is enough. Loading alone changes nothing for the process: the
 * caller has to pass the result to Install. Current and Install work on one static object under
 * one mutex, and Current returns a copy, so readers keep no reference to it.
 */
#include "settings/settings.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "settings/defaults.h"

namespace settings {
namespace {

// Guards the object behind Installed(); hold it until the returned reference is no longer used.
std::mutex mu;

// More loops than cores only add threads; this bounds a typing slip.
constexpr unsigned kMaxEventLoops = 256;

// Built on the first call, so Current() gives the defaults even if nothing was installed before.
Settings& Installed() {
  static Settings current = Defaults();
  return current;
}

// Every key of the file, with the member it sets.
const std::pair<const char*, std::string Settings::*> kTextKeys[] = {
    {"report_url", &Settings::report_url},
    {"dispatch_root", &Settings::dispatch_root},
    {"node_detect_host", &Settings::node_detect_host},
    {"first_report_host", &Settings::first_report_host},
    {"second_report_host", &Settings::second_report_host},
    {"sn_salt", &Settings::sn_salt},
    {"dispatch_salt", &Settings::dispatch_salt},
    {"cdn_key", &Settings::cdn_key},
    {"cdn_base_url", &Settings::cdn_base_url},
    {"cdn_host", &Settings::cdn_host},
    {"ping_host", &Settings::ping_host},
};

// Writes into `s` key by key and stops at the first error, which can leave `s` half changed;
// LoadFile then discards it. Messages name the key but not its value, which may be a secret.
base::Status Apply(const nlohmann::json& doc, Settings& s) {
  if (!doc.is_object()) return base::Errorf("settings: the file must hold one JSON object");
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const auto& [name, member] : kTextKeys) {
      if (key != name) continue;
      known = true;
      if (!value.is_string()) return base::Errorf("settings: \"%s\" must be a text", name);
      s.*member = value.get<std::string>();
    }
    if (key == "download_urls") {
      known = true;
      if (!value.is_array()) return base::Errorf("settings: \"download_urls\" must be an array of texts");
      // The file's list replaces the defaults instead of extending them, so an empty array leaves
      // no URLs.
      s.download_urls.clear();
      for (const auto& url : value) {
        if (!url.is_string()) return base::Errorf("settings: \"download_urls\" must be an array of texts");
        s.download_urls.push_back(url.get<std::string>());
      }
    }
    if (key == "event_loops") {
      known = true;
      // The parser keeps -1 as signed and 2.5 as floating point, so both fail the type test.
      // Comparing as uint64_t stops 4294967297 from wrapping to 1 in a 32-bit unsigned and
      // passing.
      if (!value.is_number_unsigned() || value.get<uint64_t>() > kMaxEventLoops) {
        return base::Errorf("settings: \"event_loops\" must be a whole number from 0 to %u", kMaxEventLoops);
      }
      s.event_loops = value.get<unsigned>();
    }
    // A misspelt key is an error, as otherwise the default would silently stay in force.
    if (!known) return base::Errorf("settings: unknown key \"%s\"", key.c_str());
  }
  return {};
}

}  // namespace

Settings Defaults() {
  Settings s;
  s.report_url = defaults::kReportUrl;
  s.dispatch_root = defaults::kDispatchRoot;
  s.node_detect_host = defaults::kNodeDetectHost;
  s.first_report_host = defaults::kFirstReportHost;
  s.second_report_host = defaults::kSecondReportHost;
  s.sn_salt = defaults::kSnSalt;
  s.dispatch_salt = defaults::kDispatchSalt;
  s.cdn_key = defaults::kCdnKey;
  s.cdn_base_url = defaults::kCdnBaseUrl;
  s.cdn_host = defaults::kCdnHost;
  s.ping_host = defaults::kPingHost;
  for (const char* url : defaults::kDownloadUrls) s.download_urls.emplace_back(url);
  return s;
}

std::string FilePath() {
  const char* env = std::getenv("SPEEDTEST_SETTINGS");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : "/etc/speedtest/settings.json";
}

base::Result<Settings> LoadFile(const std::string& path) {
  Settings s = Defaults();
  auto text = base::ReadFile(path);
  // Tested before the general failure below, which a missing file would also trigger.
  if (base::IsNotExist(text.status())) return s;
  if (!text.ok()) return base::Errorf("settings: %s", text.message().c_str());
  // The `false` turns exceptions off: bad JSON comes back as a discarded value.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::Errorf("settings: %s is not valid JSON", path.c_str());
  base::Status applied = Apply(doc, s);
  if (!applied.ok()) return base::Errorf("%s (in %s)", applied.message().c_str(), path.c_str());
  return s;
}

Settings Current() {
  std::lock_guard<std::mutex> lock(mu);
  return Installed();
}

void Install(Settings settings) {
  std::lock_guard<std::mutex> lock(mu);
  Installed() = std::move(settings);
}

}  // namespace settings
