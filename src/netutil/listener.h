// A listening TCP socket that hands out accepted connections, for the
// server side of the node protocol. Accept may block in one thread while
// another calls Close, which unblocks it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/status.h"
#include "netutil/socket_conn.h"

namespace netutil {

class Listener {
 public:
  // Listens on `address`, an IP and a port ("127.0.0.1:0", "[::1]:0");
  // port 0 takes a free one.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& address);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; ClosedError() once Close was called.
  base::Result<std::unique_ptr<SocketConn>> Accept();
  base::Status Close();

  std::string Addr() const;  // the address actually bound, port included

 private:
  explicit Listener(base::Fd fd) : fd_(std::move(fd)) {}

  const base::Fd fd_;
  std::atomic<bool> closed_{false};
};

// A UDP socket bound to `address` (as for Listener::Listen), wrapped so that
// Close() wakes a thread blocked in Read and LocalAddr() tells the port.
base::Result<std::unique_ptr<SocketConn>> ListenUdp(const std::string& address);

}  // namespace netutil
