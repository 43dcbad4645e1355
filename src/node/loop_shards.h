// Connections spread over a few event loops, a shard of them per loop that
// its loop's thread alone touches: connections reach a shard as posted
// tasks, in turn. What the node's framed sinks and its streams share.
// `Shard` is made as Shard(loop, args...) and offers Take(conn, log),
// Sweep() (run once when the loops start; it comes again on its own timer)
// and EndAll(). The loops run their timers of AtClock on the clock given.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "evloop/loop.h"
#include "netutil/socket_conn.h"

namespace node {

template <typename Shard>
class LoopShards {
 public:
  // `loops` loops, 0: one per core, on `clock`, which must outlive them.
  template <typename... Args>
  LoopShards(size_t loops, base::Clock& clock, Args&... args) : loops_(loops, clock) {
    for (size_t i = 0; i < loops_.size(); ++i) shards_.push_back(std::make_unique<Shard>(loops_[i], args...));
  }
  ~LoopShards() { Stop(); }
  LoopShards(const LoopShards&) = delete;
  LoopShards& operator=(const LoopShards&) = delete;

  // Starts the loops; fails when the system refuses one.
  base::Status Start() {
    if (base::Status started = loops_.Start(); !started.ok()) return started;
    for (size_t i = 0; i < shards_.size(); ++i) loops_[i].Post([shard = shards_[i].get()] { shard->Sweep(); });
    return {};
  }

  // Hands `conn` to the next shard; fails (and drops it) once Stop has begun.
  base::Status Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log) {
    const size_t i = next_++ % shards_.size();
    try {
      // A task must be copyable: the connection travels in a shared box.
      auto box = std::make_shared<std::unique_ptr<netutil::SocketConn>>(std::move(conn));
      if (loops_[i].Post([shard = shards_[i].get(), box, log = std::move(log)] { shard->Take(std::move(*box), log); })) {
        return {};
      }
    } catch (const std::bad_alloc&) {
      return base::Errorf("out of memory");
    }
    return base::Errorf("node is stopping");
  }

  // Ends every connection and joins the loops.
  void Stop() {
    for (size_t i = 0; i < shards_.size(); ++i) loops_[i].Stop([shard = shards_[i].get()] { shard->EndAll(); });
  }

 private:
  evloop::Loops loops_;
  std::vector<std::unique_ptr<Shard>> shards_;  // one per loop
  std::atomic<size_t> next_{0};
};

}  // namespace node
