// A connected stream or datagram socket that owns its descriptor. Close()
// only shuts the socket down, so a thread blocked in Read or Write returns
// at once; the descriptor itself is closed by the destructor, when no
// thread can still use it. One reader, one writer and any closer at once.
// The Try forms are for non-blocking sockets that an event loop drives.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <string>

#include "base/fd.h"
#include "netutil/conn.h"

namespace netutil {

// What Read, Write and Close report once the connection has been closed.
base::Status ClosedError();  // "use of closed network connection"
bool IsClosed(const base::Status& status);

class SocketConn : public Conn {
 public:
  explicit SocketConn(base::Fd fd);
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  // One recv. On a stream a count of 0 comes with "EOF" at the end of the
  // stream; on a datagram socket it is an empty datagram.
  IoResult Read(char* buf, size_t len) override;
  // Writes all len bytes, repeating short writes.
  IoResult Write(const char* buf, size_t len) override;
  // Writes all bytes of the vectors with as few system calls as possible.
  IoResult Writev(const iovec* vectors, int count);
  // One recv or sendmsg that does not wait: `again` (with a count of 0)
  // when it would block; otherwise as Read, or a part of Writev.
  IoResult TryRead(char* buf, size_t len, bool& again);
  IoResult TryWritev(const iovec* vectors, int count, bool& again);
  // Shuts the socket down once; a second call fails with ClosedError().
  base::Status Close() override;

  int fd() const { return fd_.get(); }
  std::string LocalAddr() const;  // "ip:port", IPv6 as "[ip]:port"
  std::string RemoteAddr() const;

 private:
  // The error of a failed call, or ClosedError() when Close caused it.
  base::Status CallError(const char* op) const;

  const base::Fd fd_;
  const bool stream_;
  std::atomic<bool> closed_{false};
};

}  // namespace netutil
