#include "node/server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "auth/sn.h"
#include "common/redact.h"
#include "node/handlers.h"
#include "node/io_limits.h"

namespace node {
namespace {

// A write on `conn` that moves no byte for `timeout` fails, which ends its
// handler and so the connection.
void CloseWhenStalled(netutil::SocketConn& conn, std::chrono::milliseconds timeout, const common::Logger& log) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  const timeval tv{.tv_sec = seconds.count(), .tv_usec = micros.count()};
  if (setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    log.Warnw("cannot limit the idle time", {{"error", std::strerror(errno)}});
  }
}

}  // namespace

Server::Server(Options options, common::Logger log)
    : options_(std::move(options)),
      log_(std::move(log)),
      quota_(options_.max_conns),
      sinks_(std::thread::hardware_concurrency(), options_.idle_timeout, [this] { quota_.Give(); }) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  if (!options_.tcpsafe.empty()) {
    sn_ = options_.sn.empty() ? auth::GetSNFromFile(log_) : options_.sn;
    log_.Infow("signing as", {{"sn", common::Masked(sn_)}});
  }
  std::vector<std::function<void()>> loops;
  base::Status opened = OpenTcp(
      "tcp", options_.tcp,
      [this](std::unique_ptr<netutil::SocketConn> c, const common::Logger& log) {
        return sinks_.Add(std::move(c), log);
      },
      loops);
  if (opened.ok()) {
    opened = OpenTcp(
        "tcpsafe", options_.tcpsafe,
        [this](std::unique_ptr<netutil::SocketConn> c, const common::Logger& log) {
          return StartSafe(std::move(c), log);
        },
        loops);
  }
  if (opened.ok()) opened = OpenUdp(loops);
  if (opened.ok() && !options_.tcp.empty()) opened = sinks_.Start();
  if (!opened.ok()) {
    listeners_.clear();
    udp_.reset();
    listening_.clear();
    return opened;
  }
  for (const Listening& l : listening_) log_.Infow("listening", {{"proto", l.proto}, {"address", l.address}});
  for (auto& loop : loops) loops_.emplace_back(std::move(loop));
  return {};
}

base::Status Server::OpenTcp(const std::string& proto, const std::string& address, Serve serve,
                             std::vector<std::function<void()>>& loops) {
  if (address.empty()) return {};
  base::Result<std::unique_ptr<netutil::Listener>> listener = netutil::Listener::Listen(address);
  if (!listener.ok()) return base::Errorf("%s listener: %s", proto.c_str(), listener.message().c_str());
  netutil::Listener* l = listener->get();
  listening_.push_back({proto, l->Addr()});
  listeners_.push_back(std::move(*listener));
  loops.emplace_back([this, l, proto, serve = std::move(serve)] { AcceptLoop(*l, proto, serve); });
  return {};
}

base::Status Server::OpenUdp(std::vector<std::function<void()>>& loops) {
  if (options_.udp.empty()) return {};
  base::Result<std::unique_ptr<netutil::SocketConn>> socket = netutil::ListenUdp(options_.udp);
  if (!socket.ok()) return base::Errorf("udp listener: %s", socket.message().c_str());
  udp_ = std::move(*socket);
  // Bursts of datagrams wait here; the kernel caps it at net.core.rmem_max.
  const int receive_buffer = 4 << 20;
  setsockopt(udp_->fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  listening_.push_back({"udp", udp_->LocalAddr()});
  loops.emplace_back([this] { AbsorbDatagrams(*udp_, stop_, log_.With({{"proto", "udp"}})); });
  return {};
}

void Server::Stop() {
  stop_.Close();
  for (const auto& listener : listeners_) (void)listener->Close();
  if (udp_) (void)udp_->Close();
  for (std::thread& loop : loops_) loop.join();
  loops_.clear();
  sinks_.Stop();
  conns_.CloseAll();
}

void Server::AcceptLoop(netutil::Listener& listener, const std::string& proto, const Serve& serve) {
  const common::Logger log = log_.With({{"proto", proto}});
  while (true) {
    base::Result<std::unique_ptr<netutil::SocketConn>> conn = listener.Accept();
    if (stop_.IsClosed()) return;
    if (!conn.ok()) {
      log.Warnw("accept fail", {{"error", conn.message()}});
      if (stop_.WaitFor(kErrorPause)) return;
      continue;
    }
    const common::Logger conn_log = log.With({{"remote", (*conn)->RemoteAddr()}});
    conn_log.Debugw("connection accepted");
    base::Status served = base::Errorf("too many connections (%zu)", quota_.limit());
    if (quota_.Take()) {
      served = serve(std::move(*conn), conn_log);
      if (!served.ok()) quota_.Give();
    }
    if (!served.ok()) conn_log.Warnw("connection dropped", {{"error", served.message()}});
  }
}

base::Status Server::StartSafe(std::unique_ptr<netutil::SocketConn> conn, const common::Logger& log) {
  return conns_.Start(std::move(conn), [this, log](netutil::SocketConn& c) {
    // Short of memory or threads, only this connection fails.
    try {
      ServeSafe(c, log);
    } catch (const std::exception& e) {
      log.Warnw("connection fail", {{"error", e.what()}});
    }
    quota_.Give();
  });
}

void Server::ServeSafe(netutil::SocketConn& conn, const common::Logger& log) {
  const auto deadline = Connections::Clock::now() + options_.auth_timeout;
  conns_.CloseAt(conn, deadline);
  const base::Status auth = AnswerAuth(conn, sn_, options_.clock_window);
  conns_.CloseAt(conn, Connections::Clock::time_point::max());
  if (!auth.ok()) {
    const bool late = Connections::Clock::now() >= deadline;
    log.Warnw("auth fail, closing the connection", {{"error", late ? "auth time out" : auth.message()}});
    return;
  }
  CloseWhenStalled(conn, options_.idle_timeout, log);
  StreamBlocks(conn, {options_.block_bytes, options_.rate}, stop_, log);
}

}  // namespace node
