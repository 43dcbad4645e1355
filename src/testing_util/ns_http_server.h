// HTTP servers for tests that run inside a network namespace (the lab's host
// or node) or in the caller's own: a server with the routes a test gives,
// and a report collector that keeps every body posted to it. Thread-safe.
// For tests only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_util {

class NsHttpServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Serves `routes` on `host` at `port` (0: a free one) inside namespace
  // `ns` (empty: the caller's); returns once it listens. Port() is -1 when
  // it could not.
  NsHttpServer(const std::string& ns, const std::string& host, const Routes& routes, int port = 0);
  ~NsHttpServer();
  NsHttpServer(const NsHttpServer&) = delete;
  NsHttpServer& operator=(const NsHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://<host>:<port>" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = -1;
  std::thread thread_;
};

// Takes the report POSTs to /report on 127.0.0.1 of namespace `ns`.
class Collector {
 public:
  explicit Collector(const std::string& ns);

  std::string Url() const { return server_->Url("/report"); }
  std::vector<std::string> Bodies() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::unique_ptr<NsHttpServer> server_;  // last: stops before the bodies go
};

}  // namespace testing_util
