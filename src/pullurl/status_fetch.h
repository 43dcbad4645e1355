// The availability check of one download URL: a GET that stops as soon as
// the final answer's headers are in, so the large file behind the URL is
// never downloaded. Redirects are followed, a proxy is taken from the
// environment and HTTP/2 is tried over TLS. Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"
#include "dialer/dialer.h"

namespace pullurl {

struct Answer {
  int code = 0;
  std::string status;  // the status line after the version: "404 Not Found" (the standard phrase if none came)
};

// Fails when `url` cannot be made into a request.
base::Status CheckRequestUrl(const std::string& url);

// GET `url` through `dialer`: the final answer's status. Fails on a
// transport error, after 10 redirects, and when the headers take longer than
// `timeout` in all.
base::Result<Answer> FetchStatus(const std::string& url, const dialer::Dialer& dialer,
                                 std::chrono::milliseconds timeout);

}  // namespace pullurl
