/*
 * Signs CDN object URLs and finds out where the CDN redirects a request. GetAuthenticationURL
 * appends an MD5 signature and the hex time it covers, while ReqSN prepares the device SN that a
 * lookup sends as a header. RedirectLookup::New only builds the request. The caller runs the easy
 * handle, during which one callback collects the Location and the other refuses the body, and then
 * hands curl's result code to Target, which resolves that Location against the requested URL.
 */
#include "common/cdn.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/status.h"
#include "base/text.h"
#include "common/redact.h"
#include "httpreq/curl_setup.h"
#include "misc/md5.h"
#include "settings/settings.h"
#include "shared/vantro/sn.h"

namespace common {
namespace {

// A CDN URL is "http://", a 38-character host, then its path: the signed
// part starts at this index.
constexpr size_t kSignedPathStart = 45;
// Longer than any run: the bound of a wait that only the run's deadline limits.
constexpr std::chrono::milliseconds kDay = std::chrono::hours(24);

std::string hex(int64_t value) {
  char text[17];
  // The cast makes a negative value print as its two's complement, at most 16 digits, so 17 bytes
  // hold any value with its NUL. 1700000000 gives "6553f100".
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `location` read against `base`, as a browser follows a redirect.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

}  // namespace

base::Result<std::string> ReqSN() {
  std::string sn = shared::vantro::GetSN();
  // When the SN is nothing but line breaks the search gives npos, and npos + 1 wraps to 0, so the
  // whole string is erased.
  sn.erase(sn.find_last_not_of("\r\n") + 1);
  if (!httpreq::ValidHeaderValue(sn)) {
    return base::Errorf("the sn (%s) holds a control character, which the \"req_sn\" header cannot carry",
                        Masked(sn).c_str());
  }
  return sn;
}

std::string GetAuthenticationURL(const std::string& url) {
  return GetAuthenticationURL(url, base::UnixNow());
}

std::string GetAuthenticationURL(const std::string& url, int64_t unix_seconds) {
  const std::string t = hex(unix_seconds);
  // The size check also keeps substr from throwing on a URL shorter than the offset.
  const std::string path = url.size() > kSignedPathStart ? url.substr(kSignedPathStart) : "";
  return url + "?sign=" + misc::MD5(settings::Current().cdn_key + path + t) + "&t=" + t;
}

std::unique_ptr<RedirectLookup> RedirectLookup::New(const std::string& url, const std::string& req_sn,
                                                    base::Deadline deadline) {
  // curl takes a time-out of 0 as none.
  const long timeout = deadline == base::kNoDeadline ? 0L : static_cast<long>(base::Within(kDay, deadline).count());
  // With a deadline set, 0 ms left must end here, or curl would run without any time limit.
  if (deadline != base::kNoDeadline && timeout == 0) return nullptr;
  if (!httpreq::ValidHeaderValue(req_sn)) return nullptr;
  std::unique_ptr<RedirectLookup> lookup(new RedirectLookup(url));
  // The callbacks keep this raw pointer; it stays valid when the unique_ptr moves, because the
  // object itself does not.
  RedirectLookup* const self = lookup.get();
  base::Result<std::unique_ptr<httpreq::Easy>> easy = httpreq::Easy::New(
      {.url = url, .headers = {"Host: " + settings::Current().cdn_host, "req_sn: " + req_sn}, .max_redirects = 0},
      // The body is never wanted: the answer's headers say everything.
      [self](const char*, size_t) -> size_t {
        self->body_refused_ = true;
        return 0;
      },
      [self](std::string_view line) { self->onHeader(line); });
  if (!easy.ok()) return nullptr;
  lookup->easy_ = std::move(*easy);
  const base::Status set = httpreq::FirstError({
      httpreq::SetOption(lookup->easy(), CURLOPT_PROXY, ""),
      httpreq::SetOption(lookup->easy(), CURLOPT_TIMEOUT_MS, timeout),
  });
  if (!set.ok()) return nullptr;
  return lookup;
}

void RedirectLookup::onHeader(std::string_view line) {
  if (startsWithNoCase(line, "HTTP/")) location_.reset();  // a status line: interim answers are forgotten
  if (startsWithNoCase(line, "Location:") && !location_) {
    const std::string_view value = base::TrimSpace(line.substr(9));
    if (!value.empty()) location_ = std::string(value);
  }
}

std::optional<std::string> RedirectLookup::Target(CURLcode code) const {
  // Refusing the body makes curl end with a write error, which therefore counts as success here,
  // but only if the body callback caused it.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_refused_)) return std::nullopt;
  if (!location_) return std::nullopt;
  return resolve(url_, *location_);
}

}  // namespace common
