// What every user of libcurl here needs: the library set up once, and options
// set on easy handles with failures as Status values, so that a handle is
// never used half set up. Thread-safe (for distinct handles).
#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <string_view>

#include "base/status.h"

namespace httpreq {

// curl_global_init, once per process, before the first handle is made.
void InitCurlOnce();

template <typename T>
base::Status SetOption(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code == CURLE_OK) return {};
  return base::Errorf("set curl option %d: %s", static_cast<int>(option), curl_easy_strerror(code));
}

// The first failure among `results`, which have all been tried.
base::Status FirstError(std::initializer_list<base::Status> results);

// False for a header value with a line break or another control character
// (tab aside): it would split the request, so such a request is not sent.
bool ValidHeaderValue(std::string_view value);

}  // namespace httpreq
