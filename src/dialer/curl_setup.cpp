/*
 * Shared curl helpers: global initialisation that runs once however many threads ask, and a pick
 * of the first failure.
 */
#include "dialer/curl_setup.h"

#include <mutex>

namespace dialer {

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

}  // namespace dialer
