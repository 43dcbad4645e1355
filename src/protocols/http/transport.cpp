/*
 * Builds a libcurl share handle whose connection cache serves the easy handles attached to it, so
 * that idle connections pass between requests. The share and its mutexes live in one
 * reference-counted object: Transport holds a reference and each successful Attach hands out
 * another.
 */
#include "protocols/http/transport.h"

#include <array>
#include <mutex>

#include "httpreq/curl_setup.h"

namespace http {

struct Transport::Pool {
  Pool() {
    httpreq::InitCurlOnce();
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // The body runs before the mutexes are destroyed, so libcurl can still call the lock callbacks
  // during the cleanup.
  ~Pool() { curl_share_cleanup(share); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<Pool*>(pool)->mutexes[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* pool) { static_cast<Pool*>(pool)->mutexes[data].unlock(); }

  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

Transport::Transport() : pool_(std::make_shared<Pool>()) {}

base::Result<std::shared_ptr<const void>> Transport::Attach(CURL* easy) const {
  if (pool_->share == nullptr) return base::Errorf("no connection pool: out of memory");
  base::Status status = httpreq::SetOption(easy, CURLOPT_SHARE, pool_->share);
  if (!status.ok()) return status;
  return std::shared_ptr<const void>(pool_);
}

}  // namespace http
