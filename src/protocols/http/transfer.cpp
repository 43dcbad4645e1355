#include "protocols/http/transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

#include "httpreq/curl_setup.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 10;

// `prefix` is in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

Transfer::Transfer(Request request, OnBody on_body, OnAnswer on_answer)
    : request_(std::move(request)), on_body_(std::move(on_body)), on_answer_(std::move(on_answer)) {}

base::Result<std::unique_ptr<Transfer>> Transfer::New(Request request, OnBody on_body, OnAnswer on_answer) {
  httpreq::InitCurlOnce();
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(request), std::move(on_body), std::move(on_answer)));
  transfer->easy_ = curl_easy_init();
  if (transfer->easy_ == nullptr) return base::Errorf("cannot start a transfer: out of memory");
  base::Status status = transfer->configure();
  if (!status.ok()) return status;
  return transfer;
}

Transfer::~Transfer() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

base::Status Transfer::configure() {
  for (const std::string& header : request_.headers) header_list_ = curl_slist_append(header_list_, header.c_str());
  const curl_write_callback header_callback = &Transfer::onHeader;
  const curl_write_callback body_callback = &Transfer::onBody;
  base::Status status = httpreq::FirstError({
      httpreq::SetOption(easy_, CURLOPT_URL, request_.url.c_str()),
      httpreq::SetOption(easy_, CURLOPT_HTTPHEADER, header_list_),
      httpreq::SetOption(easy_, CURLOPT_FOLLOWLOCATION, 1L),
      httpreq::SetOption(easy_, CURLOPT_MAXREDIRS, kMaxRedirects),
      httpreq::SetOption(easy_, CURLOPT_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      httpreq::SetOption(easy_, CURLOPT_PROXY, ""),
      httpreq::SetOption(easy_, CURLOPT_NOPROXY, "*"),
      httpreq::SetOption(easy_, CURLOPT_NOSIGNAL, 1L),
      httpreq::SetOption(easy_, CURLOPT_ERRORBUFFER, error_detail_),
      httpreq::SetOption(easy_, CURLOPT_HEADERFUNCTION, header_callback),
      httpreq::SetOption(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this)),
      httpreq::SetOption(easy_, CURLOPT_WRITEFUNCTION, body_callback),
      httpreq::SetOption(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this)),
      request_.dialer.Apply(easy_),
  });
  if (!status.ok()) return status;
  // A private pool, not the driving multi handle's: a multi handle may
  // drive other requests, whose idle connections are bound elsewhere.
  if (request_.transport == nullptr) own_pool_.emplace();
  base::Result<std::shared_ptr<const void>> pool = (own_pool_ ? *own_pool_ : *request_.transport).Attach(easy_);
  if (!pool.ok()) return pool.status();
  pool_ = std::move(*pool);
  return {};
}

base::Status Transfer::Ended(CURLcode code) const {
  if (code == CURLE_OK) return {};
  if (code == CURLE_TOO_MANY_REDIRECTS) return base::Errorf("stopped after %ld redirects", kMaxRedirects);
  return dialer::TransferError(code, error_detail_);
}

base::Status Transfer::OpenStatus(const base::Status& ended) const {
  if (!ended.ok()) return ended;
  if (answered_) return {};
  return base::Errorf("no answer by the deadline");
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::string_view line = trimLineEnd(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
    transfer->status_line_ = status;
    transfer->status_code_ = 0;
    std::from_chars(status.data(), status.data() + status.size(), transfer->status_code_);
    transfer->saw_location_ = false;
  } else if (startsWithNoCase(line, "location:")) {
    transfer->saw_location_ = true;
  } else if (line.empty()) {
    // The end of one answer's headers. Interim answers and redirects that
    // curl follows are not the final response.
    const bool redirect = transfer->status_code_ / 100 == 3 && transfer->saw_location_;
    transfer->answered_ = transfer->status_code_ >= 200 && !redirect;
    if (transfer->answered_ && transfer->on_answer_) transfer->on_answer_();
  }
  return size * count;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_body_(data, size * count);
}

}  // namespace http
