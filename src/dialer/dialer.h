// A dialer: the socket settings of outgoing TCP connections that must leave
// through one line (a local address, a network device, reuse options), plus
// a connect time-out and keep-alive, applied to libcurl easy handles. A plain
// value; its const operations are thread-safe, so one dialer may serve many
// handles at once.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"

namespace dialer {

// Run on each new socket after it is created and before it connects; an
// error fails that connection attempt.
using SocketSetup = std::function<base::Status(int fd)>;

// An IP address with port 0, ready to bind.
struct LocalAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;

  std::string String() const;  // "192.0.2.10", "2001:db8::1"
};

struct Dialer {
  std::optional<LocalAddr> local_addr;
  SocketSetup setup;
  std::chrono::milliseconds connect_timeout{0};    // 0: curl's default
  std::optional<std::chrono::seconds> keep_alive;  // none: the platform's default

  // What each new socket goes through: `setup`, then the bind to `local_addr`.
  base::Status Prepare(int fd) const;

  // Makes every connection that `easy` opens go through Prepare, with the
  // time-out and keep-alive. The handle keeps a pointer to this dialer: it
  // must stay alive and in place while the handle transfers.
  base::Status Apply(CURL* easy) const;
};

// The error of a transfer made through a dialer that curl ended with `code`:
// the socket set-up's own error when that is what failed it in this thread
// (curl only says a callback aborted), else `detail` (the handle's
// CURLOPT_ERRORBUFFER) or, when that is empty, the code's text.
base::Status TransferError(CURLcode code, const char* detail);

}  // namespace dialer
