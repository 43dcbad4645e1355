/*
 * Connects a Dialer to libcurl. Apply registers a socket callback with the dialer as its argument;
 * curl calls it for a new socket, and it runs Prepare. When Prepare fails, the reason travels
 * through a thread-local to TransferError, which must therefore be called in the thread that ran
 * the transfer.
 */
#include "dialer/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "httpreq/curl_setup.h"

namespace dialer {
namespace {

// curl reports a failed socket callback only as an aborted transfer; the
// callback leaves its reason here for TransferError, which runs in the same
// thread because curl calls back from inside the call that drives it.
thread_local base::Status lastSetupError;

int onNewSocket(void* clientp, curl_socket_t fd, curlsocktype /*purpose*/) {
  const base::Status status = static_cast<const Dialer*>(clientp)->Prepare(fd);
  if (status.ok()) return CURL_SOCKOPT_OK;
  lastSetupError = status;
  return CURL_SOCKOPT_ERROR;
}

}  // namespace

// A family inet_ntop does not know, as in a default-constructed value, gives an empty string.
std::string LocalAddr::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  const void* ip = addr.ss_family == AF_INET6
                       ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr)
                       : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr);
  if (inet_ntop(addr.ss_family, ip, text, sizeof(text)) == nullptr) return "";
  return text;
}

base::Status Dialer::Prepare(int fd) const {
  // Socket options come before the bind because SO_REUSEADDR and SO_REUSEPORT have to be set by
  // then to affect it.
  if (setup) {
    base::Status status = setup(fd);
    if (!status.ok()) return status;
  }
  if (local_addr && bind(fd, reinterpret_cast<const sockaddr*>(&local_addr->addr), local_addr->len) != 0) {
    return base::Errorf("bind %s: %s", local_addr->String().c_str(), std::strerror(errno));
  }
  return {};
}

base::Status Dialer::Apply(CURL* easy) const {
  // Drops an error left by an earlier transfer in this thread, so that it cannot be blamed on the
  // next one.
  lastSetupError = {};
  const curl_sockopt_callback callback = &onNewSocket;
  // The list is built in full before FirstError looks at it, so all three options are attempted
  // even if one fails.
  base::Status status = httpreq::FirstError({
      httpreq::SetOption(easy, CURLOPT_SOCKOPTFUNCTION, callback),
      httpreq::SetOption(easy, CURLOPT_SOCKOPTDATA, static_cast<const void*>(this)),
      httpreq::SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())),
  });
  if (!status.ok() || !keep_alive) return status;
  const long seconds = static_cast<long>(keep_alive->count());
  return httpreq::FirstError({
      httpreq::SetOption(easy, CURLOPT_TCP_KEEPALIVE, 1L),
      httpreq::SetOption(easy, CURLOPT_TCP_KEEPIDLE, seconds),
      httpreq::SetOption(easy, CURLOPT_TCP_KEEPINTVL, seconds),
  });
}

base::Status TransferError(CURLcode code, const char* detail) {
  // Takes the error and clears it in one step; a second call for the same transfer falls back to
  // curl's own text.
  base::Status setup = std::exchange(lastSetupError, base::Status());
  // A stored error counts just for the codes a failed set-up can end in; a time-out, say, keeps
  // its own message.
  if (!setup.ok() && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_COULDNT_CONNECT)) return setup;
  if (detail != nullptr && detail[0] != '\0') return base::Status::Error(detail);
  return base::Status::Error(curl_easy_strerror(code));
}

}  // namespace dialer
