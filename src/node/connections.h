// The live connections of a node: each is served by a thread of its own,
// may carry a deadline after which it is closed, and is closed and joined
// when its handler returns. One janitor thread enforces the deadlines and
// joins finished handlers, so a long-running node keeps no dead threads.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "netutil/socket_conn.h"

namespace node {

class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(netutil::SocketConn&)>;

  Connections();
  ~Connections();  // CloseAll
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Runs `handler` on `conn` in a new thread; the connection is closed when
  // the handler returns. Fails (and drops `conn`) once CloseAll has begun
  // or when no thread can be started.
  base::Status Start(std::unique_ptr<netutil::SocketConn> conn, Handler handler);

  // Closes `conn` at `deadline` unless its handler ends first; replaces an
  // earlier deadline. Clock::time_point::max() clears it.
  void CloseAt(const netutil::SocketConn& conn, Clock::time_point deadline);

  size_t Count() const;  // connections whose handler is still running

  // Closes every connection and waits for every handler. Handlers must
  // return once their connection is closed.
  void CloseAll();

 private:
  struct Entry {
    std::unique_ptr<netutil::SocketConn> conn;
    std::thread thread;
    Clock::time_point deadline = Clock::time_point::max();
  };

  void Finish(const netutil::SocketConn* conn);
  void Janitor();
  // Closes connections past their deadline; returns the next deadline.
  Clock::time_point CloseExpired();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<const netutil::SocketConn*, Entry> live_;
  std::vector<Entry> finished_;  // handlers that returned, to be joined
  bool closing_ = false;
  std::thread janitor_;
};

}  // namespace node
