/*
 * Asks a server for a URL with libcurl and reports only the status of the final answer. The body
 * callback refuses the first bytes, which makes curl give up the transfer, and FetchStatus then
 * treats that particular failure as success. CheckRequestUrl is a separate parse that touches no
 * network.
 */
#include "pullurl/status_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "httpreq/curl_setup.h"
#include "httpreq/easy.h"

namespace pullurl {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kIdleConnSeconds = 90;
constexpr long kContinueWaitMillis = 1000;

}  // namespace

base::Status CheckRequestUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return base::Errorf("parse %s: out of memory", url.c_str());
  // With no flags set, curl does not guess a scheme, so a bare "example.com/a" is rejected.
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return base::Errorf("parse %s: %s", url.c_str(), curl_url_strerror(code));
  return {};
}

base::Result<Answer> FetchStatus(const std::string& url, const dialer::Dialer& dialer,
                                 std::chrono::milliseconds timeout) {
  bool body_started = false;
  // The first body bytes end the transfer: only the headers are wanted.
  base::Result<std::unique_ptr<httpreq::Easy>> easy = httpreq::Easy::New(
      {.url = url, .headers = {}, .max_redirects = kMaxRedirects}, [&body_started](const char*, size_t) -> size_t {
        // Tells this deliberate abort apart from a write error that has another cause.
        body_started = true;
        return 0;
      });
  if (!easy.ok()) return easy.status();
  CURL* e = (*easy)->get();
  base::Status status = httpreq::FirstError({
      httpreq::SetOption(e, CURLOPT_HTTPGET, 1L),
      httpreq::SetOption(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
      httpreq::SetOption(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds),
      httpreq::SetOption(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMillis),
      httpreq::SetOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
      dialer.Apply(e),
  });
  if (!status.ok()) return status;
  const CURLcode code = curl_easy_perform(e);
  // An answer with an empty body never reaches the callback and ends with CURLE_OK; one with a
  // body ends with CURLE_WRITE_ERROR and the flag set.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_started)) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return base::Errorf("stopped after %ld redirects", kMaxRedirects);
    return dialer::TransferError(code, (*easy)->ErrorText());
  }
  return Answer{.code = static_cast<int>((*easy)->ResponseCode()), .status = (*easy)->StatusText()};
}

}  // namespace pullurl
