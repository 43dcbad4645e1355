// Client: one measured connection of a line. It keeps a connection to one
// peer for the whole test, reconnecting on a ticker when it breaks, pushes
// zero-filled blocks out and pulls blocks in as the pacers allow (a Session
// per connection), and counts what it moved. The client is a state machine on one of its tester's
// event loops and costs no thread. Stop, Reset, Stat and GetID are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "evloop/loop.h"
#include "netutil/conn.h"
#include "netutil/ip_proto.h"
#include "ratelimit/pacer.h"
#include "sinmaker/sin_maker.h"
#include "speed_controler/controller.h"
#include "speedtest/cdn_connect.h"
#include "speedtest/live_stat.h"
#include "speedtest/loop_conn.h"
#include "speedtest/mode.h"
#include "speedtest/protocol.h"
#include "speedtest/session.h"
#include "speedtest/speed_stat.h"
#include "units/size.h"

namespace speedtest {

class SpeedTester;

// One connection of a test plan.
struct ConnSpec {
  std::string RemoteAddr;  // "host:port" ("[v6]:port"), or a URL for HTTP
  std::string LocalAddr;   // bare IP to send from, or empty
  std::string BindNic;     // device to bind to, or empty
  netutil::IpProto IpP;
  units::Size RXBandwidth;  // bits per second per connection; 0: unpaced
  units::Size TXBandwidth;
};

struct SpeedTestClientConfig : ConnSpec {
  std::chrono::nanoseconds ReconnectInterval{0};  // the connect/reconnect ticker
  units::Size SizePerWriteByte;                   // block of writes and reads, in bits
  units::Size SizePerReadByte;                    // block that sets the read pacer's rate
  std::shared_ptr<ratelimit::Pacer> RXBWLimiter;  // the line's read pacer
  std::shared_ptr<sinmaker::SinMaker> RXSmaker;   // shapes the read block over the day
  std::shared_ptr<speed_controler::Controller> TXBWLimiter;  // the line's write controller
  base::Deadline Deadline = base::kNoDeadline;  // a CDN download asks and connects by it
};

// Checks `cfg` and sets a non-positive ReconnectInterval to 2 s.
base::Status ValidateAmendSpeedTestClientConfig(SpeedTestClientConfig& cfg);

class Client : private Session::Owner {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the client on a loop of its tester: it connects at once, and
  // again at the tick of ReconnectInterval (at least 1 s) after a
  // connection breaks, until Stop. Call once.
  void Start();
  // After Start: until the client has ended.
  void Wait() const { ended_->Wait(); }
  // Ends the client; a read under way fails and is counted, a write under
  // way is dropped uncounted. Call once.
  void Stop();
  // Zeroes the counters and restarts StartAtTs; EndAtTs and Connected stay.
  void Reset();
  // A copy of the counters with StatAtTs set to now.
  SpeedStat Stat() const;
  const std::string& GetID() const { return id_; }
  // The peer this client connects to (a URL for HTTP and CDN downloads).
  const std::string& GetRemoteAddr() const { return cfg_.RemoteAddr; }

 private:
  Client(std::string id, std::shared_ptr<Protocol> proto, std::unique_ptr<CdnConnect> cdn, SpeedTester& tester,
         Mode mode, const SpeedTestClientConfig& cfg);
  friend base::Result<std::unique_ptr<Client>> NewSpeedTestClient(const std::string& id,
                                                                   std::shared_ptr<Protocol> proto,
                                                                   SpeedTester& tester, Mode mode,
                                                                   const SpeedTestClientConfig& cfg);

  // What the client logs and counts at its start and at its end.
  void began();
  void ended();
  // Logs and counts a connect's outcome.
  void connectFailed(const std::string& remote, const base::Status& why);
  void connected(const std::string& remote);

  // On the loop: the ticker, the connect and the end.
  // Times of clock_.
  void tick(base::Clock::TimePoint at);
  void connectOnLoop(base::Clock::TimePoint at);
  // Asks the CDN where the object lives, then connects there.
  void connectCdnOnLoop(base::Clock::TimePoint at);
  // What takes the CDN's target for the tick at `at`.
  CdnTargeted cdnTargetedOnLoop(base::Clock::TimePoint at);
  // What takes a connect's outcome to `remote` for the tick at `at`.
  LoopConnected connectedOnLoop(base::Clock::TimePoint at, const std::string& remote);
  // Moves blocks on `conn`, connected for the tick at `at`.
  void startSession(base::Clock::TimePoint at, std::unique_ptr<LoopConn> conn);
  // Drops the session, if any, and waits for the tick after the one at `at`.
  void reconnectAfter(base::Clock::TimePoint at);
  void stopOnLoop();
  // Posts stopOnLoop, once in the client's life. Under mutex_.
  void postStopLocked();

  // Logs the target the CDN named; false, saying why once, when it named none.
  bool cdnTarget(const std::optional<std::string>& target) const;

  // What the session asks of its client, on the loop.
  ratelimit::Grant BookWrites() override;
  ratelimit::Grant BookReads() override;
  bool CountWrite(const IoStep& written, size_t size, std::set<std::string>& refusals) override;
  void CountDelivery(const Delivery& delivery) override;
  bool CountRead(const netutil::IoResult& read, int64_t n, int64_t blocks) override;
  double ReadSize(base::Clock::TimePoint start, double size) const override;
  void LogClose(const std::string& reason, const base::Status& closed) override;
  void SessionEnded() override;

  const std::string id_;
  SpeedTestClientConfig cfg_;
  LiveSpeedStat stat_;
  SpeedTester& tester_;
  const std::shared_ptr<Protocol> proto_;
  const std::unique_ptr<CdnConnect> cdn_;  // of a CDN download, else null
  const Mode mode_;
  base::Clock& clock_;  // the tester's, for the ticker, keep-alives and shaping
  std::unique_ptr<ratelimit::Pacer> rxLimiter_;
  std::unique_ptr<ratelimit::Pacer> txLimiter_;
  base::StopSignal closech_;
  const common::Logger logger_;

  std::mutex mutex_;  // guards loop_ and stopPosted_
  evloop::Loop* loop_ = nullptr;  // once started
  bool stopPosted_ = false;

  // The loop's alone.
  evloop::Timer tick_;
  std::unique_ptr<Connecting> connecting_;
  std::unique_ptr<Session> session_;
  base::Clock::TimePoint sessionTick_;  // the tick that connected session_
  // Shared with the waiters, who may drop the client as soon as it closes.
  const std::shared_ptr<base::StopSignal> ended_ = std::make_shared<base::StopSignal>();
};

// A client of `tester` (which must outlive it) with its own copy of `cfg`;
// fails with "validate config failed: <why>". A client of CDN downloads
// needs a transport that makes CDN connects.
base::Result<std::unique_ptr<Client>> NewSpeedTestClient(const std::string& id, std::shared_ptr<Protocol> proto,
                                                         SpeedTester& tester, Mode mode,
                                                         const SpeedTestClientConfig& cfg);

}  // namespace speedtest
