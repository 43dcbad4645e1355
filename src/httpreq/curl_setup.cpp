/*
 * Starts libcurl, picks the first failure from a list of statuses and checks header values byte by
 * byte.
 */
#include "httpreq/curl_setup.h"

#include <algorithm>
#include <mutex>

namespace httpreq {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Status FirstError(std::initializer_list<base::Status> results) {
  for (const base::Status& status : results) {
    if (!status.ok()) return status;
  }
  return {};
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Unsigned, so a UTF-8 byte such as 0xC3 passes as 195 instead of comparing as negative, below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace httpreq
