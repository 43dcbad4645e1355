/*
 * Sets up one GET on a curl easy handle and follows its answer headers. New builds the object and
 * configure prepares the handle: options first, then the dialer, then the connection pool. While
 * the transfer runs, curl passes each header line to onHeader, which keeps the latest status and
 * decides at the blank line whether this answer is the final one. Ended and OpenStatus turn the
 * outcome into a status for whoever drives the handle.
 */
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
  // The size is checked first because std::equal reads as many characters of the text as the
  // prefix has. The cast matters too: tolower is undefined for negative char values.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

// A line of just "\r\n" becomes empty, which is how onHeader recognizes the end of the headers.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

Transfer::Transfer(Request request, OnAnswer on_answer)
    : request_(std::move(request)), on_answer_(std::move(on_answer)) {}

base::Result<std::unique_ptr<Transfer>> Transfer::New(Request request, OnBody on_body, OnAnswer on_answer) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(request), std::move(on_answer)));
  base::Status status = transfer->configure(std::move(on_body));
  if (!status.ok()) return status;
  return transfer;
}

base::Status Transfer::configure(OnBody on_body) {
  // The header callback keeps this pointer, which stays valid because a Transfer lives on the heap
  // and cannot be copied or moved.
  base::Result<std::unique_ptr<httpreq::Easy>> made = httpreq::Easy::New(
      {.url = request_.url, .headers = request_.headers, .max_redirects = kMaxRedirects}, std::move(on_body),
      [this](std::string_view line) { onHeader(line); });
  if (!made.ok()) return made.status();
  easy_ = std::move(*made);
  base::Status status = httpreq::FirstError({
      httpreq::SetOption(easy(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      httpreq::SetOption(easy(), CURLOPT_PROXY, ""),
      httpreq::SetOption(easy(), CURLOPT_NOPROXY, "*"),
      request_.dialer.Apply(easy()),
  });
  if (!status.ok()) return status;
  // A private pool, not the driving multi handle's: a multi handle may
  // drive other requests, whose idle connections are bound elsewhere.
  if (request_.transport == nullptr) own_pool_.emplace();
  base::Result<std::shared_ptr<const void>> pool = (own_pool_ ? *own_pool_ : *request_.transport).Attach(easy());
  if (!pool.ok()) return pool.status();
  // Held for the life of the transfer; as pool_ is declared before easy_, the handle is destroyed
  // before this reference is released.
  pool_ = std::move(*pool);
  return {};
}

base::Status Transfer::Ended(CURLcode code) const {
  if (code == CURLE_OK) return {};
  // Reported separately so that the message can name the limit given to curl.
  if (code == CURLE_TOO_MANY_REDIRECTS) return base::Errorf("stopped after %ld redirects", kMaxRedirects);
  return dialer::TransferError(code, easy_->ErrorText());
}

base::Status Transfer::OpenStatus(const base::Status& ended) const {
  // An error wins even if the headers had arrived. An OK outcome is not enough by itself: without
  // a final answer the deadline error is returned.
  if (!ended.ok()) return ended;
  if (answered_) return {};
  return base::Errorf("no answer by the deadline");
}

void Transfer::onHeader(std::string_view raw) {
  const std::string_view line = trimLineEnd(raw);
  // A status line begins a new answer and resets what the last one left. "HTTP/1.1 404 Not Found"
  // gives the status line "404 Not Found" and the code 404.
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    // Skips extra spaces; when nothing else follows, find_first_not_of gives npos and min limits
    // the removal to the whole text.
    status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
    status_line_ = status;
    // from_chars leaves its output untouched when there are no digits, so without this reset the
    // previous answer's code would remain.
    status_code_ = 0;
    std::from_chars(status.data(), status.data() + status.size(), status_code_);
    saw_location_ = false;
  } else if (startsWithNoCase(line, "location:")) {
    saw_location_ = true;
  } else if (line.empty()) {
    // The end of one answer's headers. Interim answers and redirects that
    // curl follows are not the final response.
    const bool redirect = status_code_ / 100 == 3 && saw_location_;
    // A 100 is too low and a 302 with Location is a redirect, so neither counts; a 304 without
    // Location does.
    answered_ = status_code_ >= 200 && !redirect;
    if (answered_ && on_answer_) on_answer_();
  }
}

}  // namespace http
