// A speed-test server node: the listeners chosen by Options; framed
// uploads and authenticated streams are served by event loops (see Sinks
// and Streams), each listener by a thread of its own. Start and Stop are
// called from one thread; the other members are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "netutil/listener.h"
#include "netutil/socket_conn.h"
#include "node/options.h"
#include "node/quota.h"
#include "node/sinks.h"
#include "node/streams.h"

namespace node {

struct Listening {
  std::string proto;    // "tcp", "tcpsafe" or "udp"
  std::string address;  // as bound: "127.0.0.1:40123", "[::1]:40123"
};

class Server {
 public:
  Server(Options options, common::Logger log);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every listener of the options, then serves in the background.
  // When one cannot open, none is served.
  base::Status Start();

  // After Start: the listeners in the order tcp, tcpsafe, udp.
  const std::vector<Listening>& listening() const { return listening_; }

  size_t connections() const { return sinks_.Count() + (streams_ ? streams_->Count() : 0); }

  // Ends every listener and connection and joins every thread.
  void Stop();

 private:
  // Hands an accepted connection, which holds a place of the quota, to
  // what serves it; fails when that cannot take it.
  using Serve = std::function<base::Status(std::unique_ptr<netutil::SocketConn>, const common::Logger&)>;

  // Opens a stream listener and adds its loop to `loops`; nothing when
  // `address` is empty.
  base::Status OpenTcp(const std::string& proto, const std::string& address, Serve serve,
                       std::vector<std::function<void()>>& loops);
  base::Status OpenUdp(std::vector<std::function<void()>>& loops);
  void AcceptLoop(netutil::Listener& listener, const std::string& proto, const Serve& serve);

  const Options options_;
  const common::Logger log_;
  base::StopSignal stop_;
  Quota quota_;
  Sinks sinks_;
  std::unique_ptr<Streams> streams_;  // with a tcpsafe listener, once it signs as a known SN
  std::vector<std::unique_ptr<netutil::Listener>> listeners_;
  std::unique_ptr<netutil::SocketConn> udp_;
  std::vector<Listening> listening_;
  std::vector<std::thread> loops_;  // one per listener
};

}  // namespace node
