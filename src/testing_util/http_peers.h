// HTTP peers on loopback that a server library does not offer: a forward
// proxy, and a server that sends answers byte for byte as a test writes
// them. Each serves on its own threads until destroyed. Thread-safe. For
// tests only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netutil/listener.h"
#include "netutil/socket_conn.h"

namespace testing_util {

// A forward proxy: CONNECT opens a tunnel, any other request (absolute
// form) is passed on in origin form. Whatever host a client names, the
// proxy connects to `upstream`; so a name that never resolves (under
// .invalid) reaches the test's server only through the proxy.
class HttpProxy {
 public:
  explicit HttpProxy(std::string upstream);  // "127.0.0.1:<port>"
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"

  struct Request {
    // As received: "CONNECT dispatch.invalid:443 HTTP/1.1",
    // "POST http://host/path HTTP/1.1".
    std::string line;
    std::string client;  // the client's IP
  };
  std::vector<Request> Requests() const;

 private:
  void accept();
  void serve(netutil::SocketConn& client);
  // Keeps `conn` until destruction, which closes it to end its tunnel.
  netutil::SocketConn& keep(std::unique_ptr<netutil::SocketConn> conn);

  const std::string upstream_;
  std::unique_ptr<netutil::Listener> listener_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::unique_ptr<netutil::SocketConn>> conns_;
  std::vector<std::thread> serving_;  // touched by the acceptor alone until it has ended
  std::thread acceptor_;              // last: starts once the rest is ready
};

// Answers every request with `answer`, written as it is, and closes the
// connection: for answers a regular server never sends, such as a status
// line without its reason phrase.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string answer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string Url(const std::string& path) const;  // "http://127.0.0.1:<port>" followed by `path`

 private:
  void serve();

  const std::string answer_;
  std::unique_ptr<netutil::Listener> listener_;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace testing_util
