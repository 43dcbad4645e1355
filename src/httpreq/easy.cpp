/*
 * Builds a libcurl easy handle ready to perform and turns curl's C callbacks back into calls on
 * the owning object. New creates and configures in one go, so a caller gets either a fully set up
 * transfer or an error. While it runs, curl hands the object's own address to the static
 * callbacks, which keep the status text and forward headers and body.
 */
#include "httpreq/easy.h"

#include <utility>

#include "httpreq/curl_setup.h"
#include "httpreq/http_status.h"

namespace httpreq {

Easy::Easy(OnBody on_body, OnHeader on_header)
    : on_body_(std::move(on_body)), on_header_(std::move(on_header)), easy_(curl_easy_init()) {}

Easy::~Easy() {
  // The handle goes first because it still points at the header list, which curl does not copy.
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

base::Result<std::unique_ptr<Easy>> Easy::New(const Request& request, OnBody on_body, OnHeader on_header) {
  InitCurlOnce();
  std::unique_ptr<Easy> easy(new Easy(std::move(on_body), std::move(on_header)));
  // Returning here still runs the destructor; both of curl's cleanup functions accept null.
  if (easy->easy_ == nullptr) return base::Errorf("cannot start a transfer: out of memory");
  base::Status status = easy->configure(request);
  if (!status.ok()) return status;
  return easy;
}

base::Status Easy::configure(const Request& request) {
  for (const std::string& header : request.headers) {
    // A failed append returns null and leaves the old list intact, so headers_ keeps it for the
    // destructor to free.
    curl_slist* longer = curl_slist_append(headers_, header.c_str());
    if (longer == nullptr) return base::Errorf("cannot start a transfer: out of memory");
    headers_ = longer;
  }
  const curl_write_callback header_callback = &Easy::onHeader;
  const curl_write_callback body_callback = &Easy::onBody;
  // The whole list is tried before the first failure is picked. curl copies the URL but keeps the
  // pointers to headers_, error_ and this, so the object must stay where it is.
  base::Status status = FirstError({
      SetOption(easy_, CURLOPT_URL, request.url.c_str()),
      SetOption(easy_, CURLOPT_HTTPHEADER, headers_),
      SetOption(easy_, CURLOPT_NOSIGNAL, 1L),
      SetOption(easy_, CURLOPT_ERRORBUFFER, error_),
      SetOption(easy_, CURLOPT_HEADERFUNCTION, header_callback),
      SetOption(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this)),
      SetOption(easy_, CURLOPT_WRITEFUNCTION, body_callback),
      SetOption(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this)),
  });
  // libcurl follows no redirects by default, so 0 needs no further options.
  if (!status.ok() || request.max_redirects == 0) return status;
  return FirstError({
      SetOption(easy_, CURLOPT_FOLLOWLOCATION, 1L),
      SetOption(easy_, CURLOPT_MAXREDIRS, request.max_redirects),
      SetOption(easy_, CURLOPT_PROTOCOLS_STR, "http,https"),
      SetOption(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
  });
}

long Easy::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t Easy::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* easy = static_cast<Easy*>(self);
  const std::string_view line(data, size * count);
  // Each answer on the way (interim, redirect, final) starts with its own
  // status line; the last one seen is the final answer's.
  if (line.starts_with("HTTP/")) easy->status_text_ = httpreq::StatusText(line);
  if (easy->on_header_) easy->on_header_(line);
  return size * count;
}

size_t Easy::onBody(char* data, size_t size, size_t count, void* self) {
  auto* easy = static_cast<Easy*>(self);
  // Without a callback the full size is reported as taken; a smaller number would make curl abort
  // the transfer.
  return easy->on_body_ ? easy->on_body_(data, size * count) : size * count;
}

}  // namespace httpreq
