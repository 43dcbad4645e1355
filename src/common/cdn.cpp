#include "common/cdn.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/status.h"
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
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

size_t onHeader(char* data, size_t size, size_t count, void* answer) {
  const std::string_view line(data, size * count);
  auto& a = *static_cast<RedirectLookup::Answer*>(answer);
  if (startsWithNoCase(line, "HTTP/")) a.location.reset();  // a status line: interim answers are forgotten
  if (startsWithNoCase(line, "Location:") && !a.location) {
    const std::string_view value = trim(line.substr(9));
    if (!value.empty()) a.location = std::string(value);
  }
  return line.size();
}

// The body is never wanted: the answer's headers say everything.
size_t refuseBody(char*, size_t, size_t, void* answer) {
  static_cast<RedirectLookup::Answer*>(answer)->body_refused = true;
  return 0;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// None when memory runs out.
HeaderList headerList(std::initializer_list<std::string> lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return HeaderList(list);
}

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
  const std::string path = url.size() > kSignedPathStart ? url.substr(kSignedPathStart) : "";
  return url + "?sign=" + misc::MD5(settings::Current().cdn_key + path + t) + "&t=" + t;
}

std::unique_ptr<RedirectLookup> RedirectLookup::New(const std::string& url, const std::string& req_sn,
                                                    base::Deadline deadline) {
  // curl takes a time-out of 0 as none.
  const long timeout = deadline == base::kNoDeadline ? 0L : static_cast<long>(base::Within(kDay, deadline).count());
  if (deadline != base::kNoDeadline && timeout == 0) return nullptr;
  if (!httpreq::ValidHeaderValue(req_sn)) return nullptr;
  httpreq::InitCurlOnce();
  std::unique_ptr<RedirectLookup> lookup(new RedirectLookup(url));
  if (lookup->easy_ == nullptr) return nullptr;
  lookup->headers_ = headerList({"Host: " + settings::Current().cdn_host, "req_sn: " + req_sn}).release();
  if (lookup->headers_ == nullptr) return nullptr;
  CURL* const easy = lookup->easy_;
  const base::Status set = httpreq::FirstError({
      httpreq::SetOption(easy, CURLOPT_URL, lookup->url_.c_str()),
      httpreq::SetOption(easy, CURLOPT_HTTPHEADER, lookup->headers_),
      httpreq::SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L),
      httpreq::SetOption(easy, CURLOPT_PROXY, ""),
      httpreq::SetOption(easy, CURLOPT_NOSIGNAL, 1L),
      httpreq::SetOption(easy, CURLOPT_TIMEOUT_MS, timeout),
      httpreq::SetOption(easy, CURLOPT_HEADERFUNCTION, onHeader),
      httpreq::SetOption(easy, CURLOPT_HEADERDATA, &lookup->answer_),
      httpreq::SetOption(easy, CURLOPT_WRITEFUNCTION, refuseBody),
      httpreq::SetOption(easy, CURLOPT_WRITEDATA, &lookup->answer_),
  });
  if (!set.ok()) return nullptr;
  return lookup;
}

RedirectLookup::RedirectLookup(std::string url) : url_(std::move(url)), easy_(curl_easy_init()) {}

RedirectLookup::~RedirectLookup() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

std::optional<std::string> RedirectLookup::Target(CURLcode code) const {
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer_.body_refused)) return std::nullopt;
  if (!answer_.location) return std::nullopt;
  return resolve(url_, *answer_.location);
}

}  // namespace common
