// A measured connection in the form an event loop drives: a non-blocking
// socket whose block reads and writes return "again" instead of waiting,
// keeping their progress until they are called again with the same block.
// Readiness to go on is the socket's, or, for a connection without one
// descriptor of its own, what the connection tells through its waker.
// What a block read or write reports once done is what the blocking
// connection of the same transport reports for it. Used by its loop's
// thread only; Close shuts the socket down, the descriptor closes with the
// object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/status.h"
#include "netutil/conn.h"

namespace speedtest {

// A read or write that would block has `again` set and nothing else. A
// write that goes out as several datagrams counts each as a send: `sends`
// went, carrying result.count bytes, and `refusals` the kernel refused. A
// read counts the `blocks` it read.
struct IoStep {
  bool again = false;
  netutil::IoResult result;
  int64_t sends = 1;
  int64_t refusals = 0;
  int64_t blocks = 1;
};

// What the peer says arrived of the connection's writes since it last said
// so: bytes and datagrams received, datagrams sent meanwhile (received or
// lost), and the peer's time over which they arrived.
struct Delivery {
  int64_t bytes = 0;
  int64_t datagrams = 0;
  int64_t sent = 0;
  int64_t ns = 0;
};

class LoopConn {
 public:
  virtual ~LoopConn() = default;
  // The descriptor whose readiness lets a block call that returned "again"
  // go on; -1 when the connection tells that through its waker instead.
  virtual int fd() const = 0;
  // For a connection without descriptor: what it calls, on the loop's
  // thread and never from within one of its own calls, when a block call
  // that returned "again" may go on.
  virtual void SetWaker(std::function<void()> /*wake*/) {}
  // Writes the block of `len` bytes at `block`.
  virtual IoStep WriteBlock(const char* block, size_t len) = 0;
  // Reads a block of `n` bytes and drops them; the count may exceed `n`
  // where the transport reads whole frames.
  virtual IoStep ReadBlock(size_t n) = 0;
  // Reads up to `count` blocks of `n` bytes, as many as have arrived but at
  // least one, and drops them; a block's part stays for the next call. A
  // failure ends the block under way as in ReadBlock. Each read lets the
  // peer send again, so fewer, larger reads cost both ends less. By
  // default one block.
  virtual IoStep ReadBlocks(size_t n, int64_t /*count*/) { return ReadBlock(n); }
  // For a transport whose peer reports what arrived: what a block read
  // calls with each report it reads. A report is no block data.
  virtual void OnDelivery(std::function<void(const Delivery&)> /*heard*/) {}
  virtual base::Status Close() = 0;
};

// Where block reads put the bytes they drop: one buffer per thread, shared
// by all the connections of a loop, so that a connection costs no buffer.
std::span<char> DropBuffer();

// A loop form of a connect under way; dropping it cancels it.
class Connecting {
 public:
  virtual ~Connecting() = default;
};

// `connect`, whatever performs it, as a Connecting.
template <typename Connect>
std::unique_ptr<Connecting> Hold(std::unique_ptr<Connect> connect) {
  struct Held : Connecting {
    explicit Held(std::unique_ptr<Connect> c) : connect(std::move(c)) {}
    std::unique_ptr<Connect> connect;
  };
  return std::make_unique<Held>(std::move(connect));
}

using LoopConnected = std::function<void(base::Result<std::unique_ptr<LoopConn>>)>;

}  // namespace speedtest
