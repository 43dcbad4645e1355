// The collector's HTTP server: report ingest, the read API, /metrics and
// the dashboard, over one Store. Start and Stop are called from one thread;
// requests are served on a few event-driven threads, so that slow or idle
// clients hold a connection's few kilobytes but no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/status.h"
#include "collector/allow_list.h"
#include "collector/rate_window.h"
#include "collector/server_metrics.h"
#include "collector/store.h"
#include "collector/verdict.h"
#include "common/logger.h"

struct MHD_Daemon;

namespace collector {
// A request and its answer as the handlers see them (server.cpp).
struct HttpRequest;
struct HttpReply;
}  // namespace collector

namespace collector {

// The system clock in Unix seconds.
int64_t UnixNow();

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string ingest_path = "/";
  size_t max_body = 1 << 20;  // bytes; a POST of the tool is some 1 KB per line
  int64_t per_minute = 600;   // POSTs per source address; 0 unlimited
  AllowList allow;            // sources served; others are dropped on connecting; empty: all
  VerdictRule verdict;
  std::function<int64_t()> now = UnixNow;  // the clock, Unix seconds
  std::string chartjs = "/usr/share/javascript/chart.js/chart.min.js";
  int threads = 4;  // threads serving requests; a slow store call holds one
  // From a request's first byte (or the connection's opening) to its
  // answer's last: a client that takes longer is cut off.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  size_t max_connections = 1000;
  size_t max_per_source = 64;  // connections from one address
  size_t max_headers = 100;    // header lines of a request
  // With a token, reading the dashboard, the API or /metrics needs it, as a
  // bearer token or a basic-auth password. Empty: reads are open.
  std::string read_token;
  // Reverse proxies whose X-Forwarded-For names a request's source, which
  // the allow-list and the rate limit then judge. Empty: none.
  AllowList trusted_proxies;
};

class Server {
 public:
  // `store` must outlive the server.
  Server(Store& store, ServerConfig config, common::Logger log);
  ~Server();  // stops

  // Binds and starts serving.
  base::Status Start();
  int port() const { return port_; }
  // Waits for the requests under way.
  void Stop();

 private:
  struct Connection;
  using Handler = HttpReply (Server::*)(const HttpRequest&);

  // The server library's callbacks, which reach the members below.
  friend struct Callbacks;

  // Cuts off the connections past their deadline, until Stop.
  void Sweep();

  // A request's handler (null: none) and the label of its durations.
  struct Route {
    Handler handler;
    ServerMetrics::Route label;
  };
  Route RouteTo(const std::string& method, const std::string& path) const;
  HttpReply Ingest(const HttpRequest& req);
  HttpReply Hosts(const HttpRequest& req);
  HttpReply Lines(const HttpRequest& req);
  HttpReply Records(const HttpRequest& req);
  HttpReply MetricsPage(const HttpRequest& req);
  HttpReply Page(const HttpRequest& req);
  HttpReply Script(const HttpRequest& req);
  HttpReply ChartJs(const HttpRequest& req);
  HttpReply Health(const HttpRequest& req);
  // The answer to a store that failed.
  HttpReply StoreFailed(const base::Status& why);

  Store& store_;
  const ServerConfig config_;
  const common::Logger log_;
  RateWindow rate_;
  ServerMetrics metrics_;
  std::string chartjs_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::set<Connection*> connections_;  // guarded by mu_
  std::thread sweeper_;
};

}  // namespace collector
