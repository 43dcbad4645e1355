// The framed upload connections of a node, served by a few event loops
// (epoll) instead of a thread each: a loop wakes once for every socket
// that has data and reads it into one buffer it shares with all of them,
// so thousands of paced uploads cost neither a thread nor a buffer each,
// nor a task switch per frame. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "netutil/socket_conn.h"
#include "node/loop_shards.h"

namespace node {

class Sinks {
 public:
  using OnEnd = std::function<void()>;

  // `loops` threads (0: one per core); a connection that brings no byte for `idle_timeout`
  // is closed. `on_end` runs on a loop's thread after each connection ends.
  // The loops sweep and count idle time on `clock`, which must outlive them.
  Sinks(size_t loops, std::chrono::milliseconds idle_timeout, OnEnd on_end, base::Clock& clock = base::RealClock());
  ~Sinks();  // Stop
  Sinks(const Sinks&) = delete;
  Sinks& operator=(const Sinks&) = delete;

  // Starts the loops; fails when the system refuses one.
  base::Status Start();

  // Reads and drops the frames of `conn` until it ends, a header is
  // refused or it stays idle too long; then closes it and logs on `log`.
  // Fails (and drops `conn`) once Stop has begun.
  base::Status Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log);

  size_t Count() const { return live_.load(); }  // connections not ended yet

  // Closes every connection and joins the loops.
  void Stop();

 private:
  class Shard;  // the connections of one loop

  const std::chrono::milliseconds idle_timeout_;
  const OnEnd on_end_;
  base::Clock& clock_;
  std::atomic<size_t> live_{0};
  LoopShards<Shard> shards_;
};

}  // namespace node
