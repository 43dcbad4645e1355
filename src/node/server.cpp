/*
 * Opens the configured listeners, runs one thread for each and hands accepted connections to the
 * event loops that serve them. Start first opens everything and collects the loops as plain
 * functions; threads are created once nothing can fail any more. An accepted connection takes a
 * place in the quota, which goes back through the callback given to Sinks or Streams when it ends,
 * or in AcceptLoop when it was not taken on. Stop runs the other way round: it ends and joins the
 * accepting threads, then stops what serves the connections.
 */
#include "node/server.h"

#include <sys/socket.h>

#include <utility>

#include "auth/sn.h"
#include "common/redact.h"
#include "node/handlers.h"
#include "node/io_limits.h"

namespace node {

// Relies on the order of the members: options_ is set before its fields are read here, and quota_
// exists before sinks_ and outlives it, so the callback always finds it.
Server::Server(Options options, common::Logger log)
    : options_(std::move(options)),
      log_(std::move(log)),
      quota_(options_.max_conns),
      sinks_(std::thread::hardware_concurrency(), options_.idle_timeout, [this] { quota_.Give(); }) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  if (!options_.tcpsafe.empty()) {
    const std::string sn = options_.sn.empty() ? auth::GetSNFromFile(log_) : options_.sn;
    log_.Infow("signing as", {{"sn", common::Masked(sn)}});
    streams_ = std::make_unique<Streams>(
        0,
        StreamOptions{sn, options_.auth_timeout, options_.clock_window, options_.block_bytes, options_.rate,
                      options_.idle_timeout},
        [this] { quota_.Give(); });
  }
  // Filled while listeners open and turned into threads at the very end, so the failure path can
  // drop the sockets without a thread still using them.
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
          return streams_->Add(std::move(c), log);
        },
        loops);
  }
  if (opened.ok()) opened = OpenUdp(loops);
  if (opened.ok() && !options_.tcp.empty()) opened = sinks_.Start();
  if (opened.ok() && streams_) opened = streams_->Start();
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
  // Taken before the unique_ptr moves into listeners_. The object itself stays where it is, so the
  // pointer holds even when the vector grows.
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

// The signal comes before the sockets close, so an accept that fails because of the closing
// returns quietly. Joining before sinks_ and streams_ stop means no loop can hand them a
// connection afterwards. Clearing loops_ lets the destructor call this again without joining
// twice.
void Server::Stop() {
  stop_.Close();
  for (const auto& listener : listeners_) (void)listener->Close();
  if (udp_) (void)udp_->Close();
  for (std::thread& loop : loops_) loop.join();
  loops_.clear();
  sinks_.Stop();
  if (streams_) streams_->Stop();
}

void Server::AcceptLoop(netutil::Listener& listener, const std::string& proto, const Serve& serve) {
  const common::Logger log = log_.With({{"proto", proto}});
  while (true) {
    base::Result<std::unique_ptr<netutil::SocketConn>> conn = listener.Accept();
    if (stop_.IsClosed()) return;
    if (!conn.ok()) {
      log.Warnw("accept fail", {{"error", conn.message()}});
      // An accept that fails, for want of descriptors say, is likely to fail again at once; the
      // pause keeps the loop from spinning, and Stop cuts it short.
      if (stop_.WaitFor(kErrorPause)) return;
      continue;
    }
    const common::Logger conn_log = log.With({{"remote", (*conn)->RemoteAddr()}});
    conn_log.Debugw("connection accepted");
    // Stands as the outcome unless a place is taken; a connection refused here closes when `conn`
    // goes out of scope.
    base::Status served = base::Errorf("too many connections (%zu)", quota_.limit());
    if (quota_.Take()) {
      served = serve(std::move(*conn), conn_log);
      // A failed Add does not run the end callback, so the place is returned here. After a
      // successful one the callback returns it, and doing both would free it twice.
      if (!served.ok()) quota_.Give();
    }
    if (!served.ok()) conn_log.Warnw("connection dropped", {{"error", served.message()}});
  }
}

}  // namespace node
