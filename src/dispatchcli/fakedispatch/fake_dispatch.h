// Stand-ins for the dispatch service and its nodes on loopback. FakeDispatch
// (plain http) answers POSTs to each path from a script of answers and keeps
// every request it got; ClosedPort is a node address that refuses
// connections. Thread-safe. For tests only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace httplib {
class Server;
struct Request;
}

namespace fakedispatch {

// The paths of the two node list APIs.
inline constexpr char kRxPath[] = "/v1/handle/gravlor/bandwidth/rx_list_mutil";
inline constexpr char kTxPath[] = "/v1.0/speedtest/list";

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // a slow service answers after it
};

struct Request {
  std::string path;
  std::string remote_addr;  // the client's IP
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json;  // the body decoded, keys in the order sent; null if it is not JSON
};

class FakeDispatch {
 public:
  // Listens on 127.0.0.1 at a free port; the path of each API is relative
  // to Root() and to the node-detect endpoint alike.
  FakeDispatch();
  ~FakeDispatch();
  FakeDispatch(const FakeDispatch&) = delete;
  FakeDispatch& operator=(const FakeDispatch&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Root() const;

  // The defaults with the dispatch root and the node-detect endpoint on this
  // server, for settings::Install.
  settings::Settings Settings() const;

  // Requests to `path` get these answers in turn, the last one again and
  // again; a path without a script answers 404.
  void Script(const std::string& path, std::vector<Answer> answers);

  std::vector<Request> Requests() const;

 private:
  // Records `request` and picks its answer; none without a script.
  std::optional<Answer> Take(const httplib::Request& request);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> scripts_;
  std::map<std::string, size_t> answered_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 that refuses connections (SOCK_STREAM) or datagrams
// (SOCK_DGRAM) for as long as this object lives: a socket holds it, so
// nothing else can take it, and takes nothing itself. A stream socket never
// listens; a datagram socket is connected to itself, so the kernel answers
// any other sender's datagram unreachable.
class ClosedPort {
 public:
  explicit ClosedPort(int type = SOCK_STREAM);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A download node answer: {"code":..,"message":..,"node_list":[..]}.
std::string RxAnswer(int code, const std::string& message, const nlohmann::ordered_json& nodes);
// An upload node answer: {"code":..,"message":..,"result":{"data":[..]}}.
std::string TxAnswer(int code, const std::string& message, const nlohmann::ordered_json& nodes);

}  // namespace fakedispatch
