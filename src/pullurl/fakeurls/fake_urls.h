// A stand-in for the download servers (plain http), answering by path so
// that a test can build URL lists whose checks pass, fail or hang.
// Thread-safe. For tests only.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "testing_util/ns_http_server.h"

namespace fakeurls {

class FakeUrls {
 public:
  // Listens on `host` at a free port, inside network namespace `ns` (empty:
  // the caller's).
  explicit FakeUrls(const std::string& ns = "", const std::string& host = "127.0.0.1");
  // Releases the held requests and ends every answer in progress.
  ~FakeUrls();
  FakeUrls(const FakeUrls&) = delete;
  FakeUrls& operator=(const FakeUrls&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`, one of:
  //   /ok/<name>        200 with a body that never ends, like a huge file
  //   /status/<code>    that status
  //   /redirect/<name>  302 to /ok/<name>
  //   /hold/<name>      200, but only once Release is called
  std::string Url(const std::string& path) const;

  // Lets the held requests, and all later ones, through.
  void Release();
  // Requests waiting in /hold now, and the most that ever waited at once.
  int Held() const;
  int MaxHeld() const;

 private:
  void routes(httplib::Server& server);
  void hold();

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  bool stopping_ = false;
  int held_ = 0;
  int max_held_ = 0;
  std::unique_ptr<testing_util::NsHttpServer> server_;  // last: stops first
};

}  // namespace fakeurls
