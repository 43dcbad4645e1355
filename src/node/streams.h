// The authenticated download streams of a node, served by a few event loops
// (epoll) instead of threads: each connection is a state machine that
// answers the handshake within its time limit, then writes zeros at its
// pace and drops what the client sends. A loop shares one buffer of zeros
// and one read buffer among all its streams, so thousands of them cost
// neither a thread nor a buffer each. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "netutil/socket_conn.h"
#include "node/loop_shards.h"
#include "node/options.h"
#include "units/size.h"

namespace node {

struct StreamOptions {
  std::string sn{};  // signs the answers
  std::chrono::milliseconds auth_timeout = kDefaultAuthTimeout;  // for the whole handshake
  std::chrono::seconds clock_window = kDefaultClockWindowSeconds;  // see AuthAnswer
  size_t block_bytes = kDefaultBlockBytes;                         // the pace's unit
  units::Size rate{};                             // bits per second per stream; 0 unpaced
  // A stream that cannot move a byte to its client for this long is closed.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

class Streams {
 public:
  using OnEnd = std::function<void()>;

  // `loops` threads (0: one per core). `on_end` runs on a loop's thread
  // after each connection ends. The loops pace the streams and count idle
  // time on `clock`, which must outlive them.
  Streams(size_t loops, StreamOptions options, OnEnd on_end, base::Clock& clock = base::RealClock());
  ~Streams();  // Stop
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Starts the loops; fails when the system refuses one.
  base::Status Start();

  // Answers the handshake on `conn`, then streams until the connection
  // fails, stays idle too long or Stop comes; closes it and logs on `log`.
  // Fails (and drops `conn`) once Stop has begun.
  base::Status Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log);

  size_t Count() const { return live_.load(); }  // connections not ended yet

  // Closes every connection and joins the loops.
  void Stop();

 private:
  class Shard;  // the connections of one loop

  const StreamOptions options_;
  const OnEnd on_end_;
  base::Clock& clock_;
  std::atomic<size_t> live_{0};
  LoopShards<Shard> shards_;
};

}  // namespace node
