#include "common/cdn.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "common/redact.h"
#include "dialer/curl_setup.h"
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

// What GetRedirectUrl keeps of the answer while curl receives it.
struct Answer {
  std::optional<std::string> location;  // the final answer's first non-empty one
  bool body_refused = false;
};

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
  auto& a = *static_cast<Answer*>(answer);
  if (startsWithNoCase(line, "HTTP/")) a.location.reset();  // a status line: interim answers are forgotten
  if (startsWithNoCase(line, "Location:") && !a.location) {
    const std::string_view value = trim(line.substr(9));
    if (!value.empty()) a.location = std::string(value);
  }
  return line.size();
}

// The body is never wanted: the answer's headers say everything.
size_t refuseBody(char*, size_t, size_t, void* answer) {
  static_cast<Answer*>(answer)->body_refused = true;
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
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
  if (!dialer::ValidHeaderValue(sn)) {
    return base::Errorf("the sn (%s) holds a control character, which the \"req_sn\" header cannot carry",
                        Masked(sn).c_str());
  }
  return sn;
}

std::string GetAuthenticationURL(const std::string& url) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return GetAuthenticationURL(url, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string GetAuthenticationURL(const std::string& url, int64_t unix_seconds) {
  const std::string t = hex(unix_seconds);
  const std::string path = url.size() > kSignedPathStart ? url.substr(kSignedPathStart) : "";
  return url + "?sign=" + misc::MD5(settings::Current().cdn_key + path + t) + "&t=" + t;
}

std::optional<std::string> GetRedirectUrl(const std::string& url, base::Deadline deadline) {
  // curl takes a time-out of 0 as none.
  const long timeout = deadline == base::kNoDeadline ? 0L : static_cast<long>(base::Within(kDay, deadline).count());
  if (deadline != base::kNoDeadline && timeout == 0) return std::nullopt;
  const base::Result<std::string> sn = ReqSN();
  if (!sn.ok()) return std::nullopt;
  dialer::InitCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  const HeaderList headers = headerList({"Host: " + settings::Current().cdn_host, "req_sn: " + *sn});
  if (!headers) return std::nullopt;
  Answer answer;
  const base::Status set = dialer::FirstError({
      dialer::SetOption(easy.get(), CURLOPT_URL, url.c_str()),
      dialer::SetOption(easy.get(), CURLOPT_HTTPHEADER, headers.get()),
      dialer::SetOption(easy.get(), CURLOPT_FOLLOWLOCATION, 0L),
      dialer::SetOption(easy.get(), CURLOPT_PROXY, ""),
      dialer::SetOption(easy.get(), CURLOPT_NOSIGNAL, 1L),
      dialer::SetOption(easy.get(), CURLOPT_TIMEOUT_MS, timeout),
      dialer::SetOption(easy.get(), CURLOPT_HEADERFUNCTION, onHeader),
      dialer::SetOption(easy.get(), CURLOPT_HEADERDATA, &answer),
      dialer::SetOption(easy.get(), CURLOPT_WRITEFUNCTION, refuseBody),
      dialer::SetOption(easy.get(), CURLOPT_WRITEDATA, &answer),
  });
  if (!set.ok()) return std::nullopt;
  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer.body_refused)) return std::nullopt;
  if (!answer.location) return std::nullopt;
  return resolve(url, *answer.location);
}

}  // namespace common
