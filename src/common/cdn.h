// The CDN helpers of a CDN download: signing an object URL with the CDN key
// and asking the CDN where the signed object really lives. The settings
// (key, service host) come from settings::Current(); the key is never
// logged. Thread-safe.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/deadline.h"
#include "base/status.h"
#include "httpreq/easy.h"

namespace common {

// The device SN as the "req_sn" header carries it: without the line breaks
// that end an SN file written the usual way. Fails, saying why without
// showing the SN, when it still holds a character a header cannot carry.
base::Result<std::string> ReqSN();

// `url` followed by "?sign=<md5>&t=<hex time>". The signed text is the CDN
// key, the URL from its 46th character on (a CDN URL is "http://", a
// 38-character host, then the path, so that is the path with its "/"), then
// t. A shorter URL signs an empty path.
std::string GetAuthenticationURL(const std::string& url);
// The same at the Unix time `unix_seconds`.
std::string GetAuthenticationURL(const std::string& url, int64_t unix_seconds);

// The CDN's redirect lookup on an easy handle, for a caller that drives the
// handle itself: asks for a URL with the CDN service host as Host header and
// the device SN as "req_sn", without following a redirect. One thread at a
// time.
class RedirectLookup {
 public:
  // The request for `url` by `deadline`, carrying `req_sn` (as ReqSN gave
  // it); nothing when none can be made (the deadline has passed, memory ran
  // out).
  static std::unique_ptr<RedirectLookup> New(const std::string& url, const std::string& req_sn,
                                             base::Deadline deadline);
  RedirectLookup(const RedirectLookup&) = delete;
  RedirectLookup& operator=(const RedirectLookup&) = delete;

  CURL* easy() const { return easy_->get(); }
  // Once curl ended the request with `code`: the redirect's Location,
  // resolved against the URL; nothing for any other answer, a failed
  // request or one still unanswered at the deadline.
  std::optional<std::string> Target(CURLcode code) const;

 private:
  explicit RedirectLookup(std::string url) : url_(std::move(url)) {}
  void onHeader(std::string_view line);

  const std::string url_;
  std::unique_ptr<httpreq::Easy> easy_;
  // What is kept of the answer while curl receives it.
  std::optional<std::string> location_;  // the final answer's first non-empty one
  bool body_refused_ = false;
};

}  // namespace common
