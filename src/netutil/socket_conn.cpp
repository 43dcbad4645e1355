/*
 * Wraps the socket calls so that a close from another thread is told apart from a real failure.
 * Close sets closed_ before it shuts the socket down, and a blocking call that comes back
 * empty-handed looks at the flag again, so it reports ClosedError rather than an end of stream or
 * a system error. Reads and writes interrupted by a signal are repeated.
 */
#include "netutil/socket_conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "netutil/host_port.h"

namespace netutil {
namespace {

bool IsStream(int fd) {
  int type = 0;
  socklen_t size = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

}  // namespace

base::Status ClosedError() { return base::Status::Error("use of closed network connection"); }

// Compares the whole text, so a status that wraps this message in a prefix does not match.
bool IsClosed(const base::Status& status) { return status.message() == ClosedError().message(); }

// Relies on fd_ being declared before stream_: members are initialised in that order, and the type
// is asked of the descriptor already moved in.
SocketConn::SocketConn(base::Fd fd) : fd_(std::move(fd)), stream_(IsStream(fd_.get())) {}

base::Status SocketConn::CallError(const char* op) const {
  // Taken first, before another call can overwrite errno.
  const int error = errno;
  if (closed_) return ClosedError();
  return base::Errorf("%s: %s", op, std::strerror(error));
}

IoResult SocketConn::Read(char* buf, size_t len) {
  if (closed_) return {0, ClosedError()};
  // A recv of 0 bytes on a stream returns 0, which would pass for the end of the stream.
  if (len == 0) return {};
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buf, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {static_cast<size_t>(n), {}};
  // A shutdown from Close looks like the end of the stream to a blocked recv.
  if (closed_) return {0, ClosedError()};
  if (n == 0) return stream_ ? IoResult{0, Eof()} : IoResult{};
  return {0, CallError("read")};
}

IoResult SocketConn::TryRead(char* buf, size_t len, bool& again) {
  again = false;
  if (closed_) return {0, ClosedError()};
  if (len == 0) return {};
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buf, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {static_cast<size_t>(n), {}};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    again = true;
    return {};
  }
  if (n == 0) return stream_ ? IoResult{0, Eof()} : IoResult{};
  return {0, CallError("read")};
}

IoResult SocketConn::TryWritev(const iovec* vectors, int count, bool& again) {
  again = false;
  if (closed_) return {0, ClosedError()};
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vectors);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL a stream whose peer is gone would raise SIGPIPE instead of failing with
    // EPIPE.
    n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {static_cast<size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    again = true;
    return {};
  }
  const int error = errno;
  IoResult failed{0, CallError("write")};
  // The raw errno is handed on only for a real failure, not for one that Close caused.
  if (!closed_) failed.error = error;
  return failed;
}

IoResult SocketConn::Write(const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (closed_) return {done, ClosedError()};
    const ssize_t n = ::send(fd_.get(), buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, CallError("write")};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

IoResult SocketConn::Writev(const iovec* vectors, int count) {
  size_t done = 0;
  int next = 0;
  while (next < count) {
    if (closed_) return {done, ClosedError()};
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(vectors + next);
    msg.msg_iovlen = static_cast<size_t>(count - next);
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, CallError("write")};
    }
    done += static_cast<size_t>(n);
    // Skips the vectors sent in full. With lengths 4, 0, 10 and n = 6, left goes 6, 2, 2 and stops
    // at the third vector, whose last 8 bytes go through Write; with n = 4, left is 0 there and
    // the next sendmsg starts at that vector.
    size_t left = static_cast<size_t>(n);
    while (next < count && left >= vectors[next].iov_len) left -= vectors[next++].iov_len;
    if (left > 0) {
      // A short write stopped inside this vector: finish it, then gather
      // the remaining vectors again.
      const IoResult rest =
          Write(static_cast<const char*>(vectors[next].iov_base) + left, vectors[next].iov_len - left);
      done += rest.count;
      if (!rest.status.ok()) return {done, rest.status};
      ++next;
    }
  }
  return {done, {}};
}

base::Status SocketConn::Close() {
  // The exchange lets one caller alone reach shutdown, however many close at once.
  if (closed_.exchange(true)) return ClosedError();
  // ENOTCONN: the peer already reset the connection; nothing is left to stop.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Errorf("close: %s", std::strerror(errno));
  return {};
}

std::string SocketConn::LocalAddr() const { return LocalAddrOf(fd_.get()); }

std::string SocketConn::RemoteAddr() const { return RemoteAddrOf(fd_.get()); }

}  // namespace netutil
