/*
 * Reduces a URL or host to its bare host name, tests that for the reserved domain and logs a
 * warning for each endpoint that matches.
 */
#include "common/unconfigured.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace common {

bool IsPlaceholder(const std::string& url_or_host) {
  std::string_view host = url_or_host;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The path goes before the search for '@' and ':', so neither character in a path or query can
  // be taken for a user or port separator.
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
  host = host.substr(0, host.find(':'));  // an IPv6 literal ("[") is never a placeholder
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The dot in the suffix keeps a name such as "notinvalid" from matching.
  return lower == "invalid" || lower.ends_with(".invalid");
}

void WarnUnconfigured(const Logger& log, const std::vector<Endpoint>& endpoints, const std::string& settingsFile) {
  for (const Endpoint& e : endpoints) {
    if (!IsPlaceholder(e.value)) continue;
    log.Warnf("%s not configured: \"%s\" is still %s; set it in %s or use %s", e.what, e.key, e.value, settingsFile,
              e.option);
  }
}

}  // namespace common
