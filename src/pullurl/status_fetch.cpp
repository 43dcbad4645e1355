#include "pullurl/status_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "httpreq/curl_setup.h"
#include "httpreq/http_status.h"

namespace pullurl {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kIdleConnSeconds = 90;
constexpr long kContinueWaitMillis = 1000;

struct transfer {
  Answer answer;
  bool body_started = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t onHeader(char* data, size_t size, size_t count, void* t) {
  const std::string_view line(data, size * count);
  // Each answer on the way (interim, redirect, final) starts with its own
  // status line; the last one seen is the final answer's.
  if (line.starts_with("HTTP/")) static_cast<transfer*>(t)->answer.status = httpreq::StatusText(line);
  return size * count;
}

// The first body bytes end the transfer: only the headers are wanted.
size_t onBody(char*, size_t, size_t, void* t) {
  static_cast<transfer*>(t)->body_started = true;
  return 0;
}

using easyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

base::Status CheckRequestUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return base::Errorf("parse %s: out of memory", url.c_str());
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return base::Errorf("parse %s: %s", url.c_str(), curl_url_strerror(code));
  return {};
}

base::Result<Answer> FetchStatus(const std::string& url, const dialer::Dialer& dialer,
                                 std::chrono::milliseconds timeout) {
  httpreq::InitCurlOnce();
  easyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return base::Errorf("cannot start a transfer: out of memory");
  transfer t;
  const curl_write_callback header_callback = &onHeader;
  const curl_write_callback body_callback = &onBody;
  CURL* e = easy.get();
  base::Status status = httpreq::FirstError({
      httpreq::SetOption(e, CURLOPT_URL, url.c_str()),
      httpreq::SetOption(e, CURLOPT_HTTPGET, 1L),
      httpreq::SetOption(e, CURLOPT_FOLLOWLOCATION, 1L),
      httpreq::SetOption(e, CURLOPT_MAXREDIRS, kMaxRedirects),
      httpreq::SetOption(e, CURLOPT_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
      httpreq::SetOption(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds),
      httpreq::SetOption(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMillis),
      httpreq::SetOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
      httpreq::SetOption(e, CURLOPT_NOSIGNAL, 1L),
      httpreq::SetOption(e, CURLOPT_ERRORBUFFER, t.error),
      httpreq::SetOption(e, CURLOPT_HEADERFUNCTION, header_callback),
      httpreq::SetOption(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)),
      httpreq::SetOption(e, CURLOPT_WRITEFUNCTION, body_callback),
      httpreq::SetOption(e, CURLOPT_WRITEDATA, static_cast<void*>(&t)),
      dialer.Apply(e),
  });
  if (!status.ok()) return status;
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.body_started)) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return base::Errorf("stopped after %ld redirects", kMaxRedirects);
    return dialer::TransferError(code, t.error);
  }
  long response = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response);
  t.answer.code = static_cast<int>(response);
  return t.answer;
}

}  // namespace pullurl
