// The collector's HTTP server: report ingest, the read API, /metrics and
// the dashboard, over one Store. Start and Stop are called from one thread;
// requests are served on the server's own pool of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/status.h"
#include "collector/allow_list.h"
#include "collector/rate_window.h"
#include "collector/store.h"
#include "collector/verdict.h"
#include "common/logger.h"

namespace httplib {
class Server;
}

namespace collector {

// The system clock in Unix seconds.
int64_t UnixNow();

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string ingest_path = "/";
  size_t max_body = 1 << 20;  // bytes; a POST of the tool is some 1 KB per line
  int64_t per_minute = 600;   // POSTs per source address; 0 unlimited
  AllowList allow;            // sources that may POST; empty: all
  VerdictRule verdict;
  std::function<int64_t()> now = UnixNow;  // the clock, Unix seconds
  std::string chartjs = "/usr/share/javascript/chart.js/chart.min.js";
  int threads = 16;  // requests served at once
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
  void Routes();
  // The status of an answer the store failed.
  int FailStatus() const;

  Store& store_;
  const ServerConfig config_;
  const common::Logger log_;
  RateWindow rate_;
  std::string chartjs_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace collector
