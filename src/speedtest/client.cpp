#include "speedtest/client.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "speedtest/speed_tester.h"
#include "time_record/time_record.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

constexpr units::Size kMinBandwidth(8000);  // 1000 bytes per second
constexpr units::Size kMinBlock(8000);      // 1000 bytes
constexpr auto kDefaultReconnectInterval = 2s;
constexpr auto kMinReconnectInterval = 1s;
// Before this much time the shaped read block keeps its first size.
constexpr auto kShapeSettle = 10s;

// What a connection books from its own pacer (may be null) and then from
// its line's (`line` books up to a given count): no more than both booked,
// once both are due. The own pacer comes first, so the line's tokens are
// never booked for slots the connection has not got; own slots beyond the
// line's batch are lost, which happens only when the line is slower than
// the connection's cap and so sets the pace anyway.
template <typename Line>
ratelimit::Grant book(ratelimit::Pacer* own, const Line& line) {
  ratelimit::Grant grant{kBlocksPerTurn, std::chrono::steady_clock::now()};
  if (own != nullptr) grant = own->Book(kBlocksPerTurn, ratelimit::kLoopLateness);
  const ratelimit::Grant booked = line(grant.count);
  return {std::min(grant.count, booked.count), std::max(grant.at, booked.at)};
}

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The configuration as the start log shows it, without the two pacers.
nlohmann::ordered_json describe(const SpeedTestClientConfig& cfg) {
  return {{"RemoteAddr", cfg.RemoteAddr},
          {"LocalAddr", cfg.LocalAddr},
          {"BindNic", cfg.BindNic},
          {"IpP", cfg.IpP.str()},
          {"RXBandwidth", cfg.RXBandwidth.bits()},
          {"TXBandwidth", cfg.TXBandwidth.bits()},
          {"ReconnectInterval", cfg.ReconnectInterval.count()},
          {"SizePerWriteByte", cfg.SizePerWriteByte.bits()},
          {"SizePerReadByte", cfg.SizePerReadByte.bits()},
          {"RXSmaker", cfg.RXSmaker ? nlohmann::ordered_json::object() : nlohmann::ordered_json()}};
}

// A pacer refuses a rate below one slot per second.
base::Status checkBlocksPerSecond(const char* direction, units::Size bandwidth, units::Size block) {
  if (bandwidth.bits() == 0 || bandwidth.bits() / block.bits() >= 1) return {};
  return base::Errorf("%s bandwidth %s < one block of %s per second", direction,
                      bandwidth.NetHumanSize(2).c_str(), block.BinaryHumanSize(2).c_str());
}

std::unique_ptr<ratelimit::Pacer> blockPacer(units::Size bandwidth, units::Size block) {
  if (bandwidth.bits() == 0) return nullptr;
  return std::make_unique<ratelimit::Pacer>(bandwidth.bits() / block.bits());
}

// The tick to wait for after the one at `tick` was served, at `now`. A
// tick that fell due meanwhile is pending and due at once; the ones before
// it are lost, so the ticks keep their phase.
base::Clock::TimePoint nextTick(base::Clock::TimePoint tick, std::chrono::nanoseconds period,
                                base::Clock::TimePoint now) {
  tick += period;
  if (tick < now) tick += (now - tick) / period * period;
  return tick;
}

// Every CDN connection of the run fails the same way: say why once.
void warnNoCdnRequest(const common::Logger& logger, const base::Status& why) {
  static std::once_flag once;
  std::call_once(once, [&] { logger.Warnf("no cdn request can be made: %s", why.message()); });
}

}  // namespace

base::Status ValidateAmendSpeedTestClientConfig(SpeedTestClientConfig& cfg) {
  if (cfg.RemoteAddr.empty()) return base::Errorf("'RemoteAddr' is empty");
  if (cfg.RXBandwidth.bits() != 0 && cfg.RXBandwidth <= kMinBandwidth) {
    return base::Errorf("rx bandwidth %s < 1KB", cfg.RXBandwidth.NetHumanSize(2).c_str());
  }
  if (cfg.TXBandwidth.bits() != 0 && cfg.TXBandwidth <= kMinBandwidth) {
    return base::Errorf("tx bandwidth %s < 1KB", cfg.TXBandwidth.NetHumanSize(2).c_str());
  }
  if (cfg.ReconnectInterval <= 0s) cfg.ReconnectInterval = kDefaultReconnectInterval;
  if (cfg.SizePerWriteByte < kMinBlock) {
    return base::Errorf("write bs %s < 1KB", cfg.SizePerWriteByte.BinaryHumanSize(2).c_str());
  }
  if (cfg.SizePerReadByte < kMinBlock) {
    return base::Errorf("read bs %s < 1KB", cfg.SizePerReadByte.BinaryHumanSize(2).c_str());
  }
  if (!cfg.RXBWLimiter && !cfg.TXBWLimiter) return base::Errorf("bandwidth limiter is nil");
  base::Status rx = checkBlocksPerSecond("rx", cfg.RXBandwidth, cfg.SizePerReadByte);
  if (!rx.ok()) return rx;
  return checkBlocksPerSecond("tx", cfg.TXBandwidth, cfg.SizePerWriteByte);
}

base::Result<std::unique_ptr<Client>> NewSpeedTestClient(const std::string& id, std::shared_ptr<Protocol> proto,
                                                         SpeedTester& tester, Mode mode,
                                                         const SpeedTestClientConfig& cfg) {
  SpeedTestClientConfig own = cfg;
  const base::Status valid = ValidateAmendSpeedTestClientConfig(own);
  if (!valid.ok()) return base::Errorf("validate config failed: %s", valid.message().c_str());
  // Made here, off the loops: it may read what it needs with a command.
  std::unique_ptr<CdnConnect> cdn = mode == Mode::kCdnUrl ? proto->NewCdnConnect(own.Deadline) : nullptr;
  if (mode == Mode::kCdnUrl && !cdn) return base::Errorf("validate config failed: the transport makes no cdn connect");
  return std::unique_ptr<Client>(new Client(id, std::move(proto), std::move(cdn), tester, mode, own));
}

Client::Client(std::string id, std::shared_ptr<Protocol> proto, std::unique_ptr<CdnConnect> cdn, SpeedTester& tester,
               Mode mode, const SpeedTestClientConfig& cfg)
    : id_(std::move(id)),
      cfg_(cfg),
      tester_(tester),
      proto_(std::move(proto)),
      cdn_(std::move(cdn)),
      mode_(mode),
      clock_(tester.clock()),
      rxLimiter_(blockPacer(cfg.RXBandwidth, cfg.SizePerReadByte)),
      txLimiter_(blockPacer(cfg.TXBandwidth, cfg.SizePerWriteByte)),
      logger_(tester.logger().Named("SpeedTestCli-" + id_)) {}

Client::~Client() = default;

void Client::began() {
  logger_.Infow("client start to run", {{"cfg", describe(cfg_)}});
  stat_.StartAtTs = base::UnixNow();
  stat_.StartNs = monotonicNs();
}

void Client::ended() {
  logger_.Infof("client stop and exit");
  stat_.EndAtTs = base::UnixNow();
  stat_.EndNs = monotonicNs();
}

void Client::Start() {
  began();
  std::lock_guard<std::mutex> lock(mutex_);
  loop_ = &tester_.NextLoop();
  if (closech_.IsClosed()) {
    postStopLocked();
  } else {
    // The first attempt comes at once: the test's time counts from the start.
    loop_->Post([this] { tick(clock_.Now()); });
  }
}

void Client::postStopLocked() {
  if (stopPosted_) return;
  stopPosted_ = true;
  // Refused only once the tester's loops have stopped, after every client ended.
  loop_->Post([this] { stopOnLoop(); });
}

void Client::Stop() {
  closech_.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  // A client never started has nothing to stop.
  if (loop_ != nullptr) postStopLocked();
}

void Client::tick(base::Clock::TimePoint at) {
  // Once stopped, the stop posted to the loop ends the client.
  if (!closech_.IsClosed()) connectOnLoop(at);
}

void Client::connectOnLoop(base::Clock::TimePoint at) {
  if (mode_ == Mode::kCdnUrl) return connectCdnOnLoop(at);
  connecting_ = proto_->ConnectOn(*loop_, cfg_.LocalAddr, cfg_.RemoteAddr, cfg_.BindNic, cfg_.IpP,
                                  connectedOnLoop(at, cfg_.RemoteAddr));
}

void Client::connectCdnOnLoop(base::Clock::TimePoint at) {
  if (!cdn_->Usable().ok()) {
    cdnTarget(std::nullopt);
    return reconnectAfter(at);
  }
  connecting_ = cdn_->ConnectOn(*loop_, cfg_.LocalAddr, cfg_.RemoteAddr, cfg_.BindNic, cfg_.IpP, cdnTargetedOnLoop(at));
}

CdnTargeted Client::cdnTargetedOnLoop(base::Clock::TimePoint at) {
  return [this, at](const std::optional<std::string>& target) -> LoopConnected {
    if (cdnTarget(target)) return connectedOnLoop(at, *target);
    connecting_.reset();
    reconnectAfter(at);
    return nullptr;
  };
}

LoopConnected Client::connectedOnLoop(base::Clock::TimePoint at, const std::string& remote) {
  return [this, at, remote](base::Result<std::unique_ptr<LoopConn>> conn) {
    connecting_.reset();
    if (!conn.ok()) {
      connectFailed(remote, conn.status());
      return reconnectAfter(at);
    }
    connected(remote);
    startSession(at, std::move(*conn));
  };
}

void Client::startSession(base::Clock::TimePoint at, std::unique_ptr<LoopConn> conn) {
  sessionTick_ = at;
  Session::Owner& owner = *this;
  const Session::Config config{*loop_, clock_, logger_, static_cast<size_t>(cfg_.SizePerWriteByte.bits() / 8),
                               cfg_.TXBWLimiter || txLimiter_};
  session_ = std::make_unique<Session>(owner, config, std::move(conn));
}

void Client::reconnectAfter(base::Clock::TimePoint at) {
  session_.reset();
  const auto period = std::max<std::chrono::nanoseconds>(cfg_.ReconnectInterval, kMinReconnectInterval);
  const auto next = nextTick(at, period, clock_.Now());
  tick_ = loop_->AtClock(next, [this, next] { tick(next); });
}

void Client::stopOnLoop() {
  // Here, not in the destructor: the client may be dropped off the loop.
  tick_.reset();
  connecting_.reset();
  if (session_) {
    session_->Stop();
    session_.reset();
  }
  ended();
  // The waiters may drop the client once this closes.
  const std::shared_ptr<base::StopSignal> signal = ended_;
  signal->Close();
}

void Client::Reset() {
  stat_.StartAtTs = base::UnixNow();
  stat_.StartNs = monotonicNs();
  ResetCounters(stat_);
}

SpeedStat Client::Stat() const {
  SpeedStat copy;
  CopySpeedStat(stat_, copy);
  copy.ID = id_;
  copy.StatAtTs = base::UnixNow();
  const int64_t start = stat_.StartNs.load();
  const int64_t end = stat_.EndNs.load();
  if (start != 0) copy.RunNs = (end != 0 ? end : monotonicNs()) - start;
  return copy;
}

void Client::connectFailed(const std::string& remote, const base::Status& why) {
  ++stat_.ConnectFailedCount;
  logger_.Warnf("connect remote=%s failed: %s", remote, why.message());
}

void Client::connected(const std::string& remote) {
  logger_.Infof("connect remote=%s succeeded", remote);
  stat_.Connected = 1;
}

bool Client::cdnTarget(const std::optional<std::string>& target) const {
  logger_.Infof("cdn remote addr: %s", target.value_or(""));
  if (target) return true;
  if (const base::Status usable = cdn_->Usable(); !usable.ok()) warnNoCdnRequest(logger_, usable);
  return false;
}

ratelimit::Grant Client::BookWrites() {
  return book(txLimiter_.get(), [this](int64_t max) {
    const auto& line = cfg_.TXBWLimiter;
    return line ? line->Book(max) : ratelimit::Grant{max, {}};
  });
}

ratelimit::Grant Client::BookReads() {
  return book(rxLimiter_.get(), [this](int64_t max) {
    const auto& line = cfg_.RXBWLimiter;
    return line ? line->Book(max, ratelimit::kLoopLateness) : ratelimit::Grant{max, {}};
  });
}

bool Client::CountWrite(const IoStep& step, size_t size, std::set<std::string>& refusals) {
  const netutil::IoResult& written = step.result;
  const auto count = static_cast<int64_t>(written.count);
  if (written.refused) {
    // The socket still works: the next datagram may pass.
    const int64_t failed = static_cast<int64_t>(size) - count;
    tester_.AddSumSendByte(failed);
    stat_.SendFailedByte += failed;
    stat_.SendFailedCount += std::max<int64_t>(step.refusals, 1);
    stat_.SendByte += count;
    stat_.SendCount += step.sends;
    if (refusals.insert(written.status.message()).second) {
      logger_.Warnf("send refused, err =%s; counted as failed sends from now on", written.status.message());
    }
    return !closech_.IsClosed();
  }
  if (!written.status.ok()) {
    tester_.AddSumSendByte(count);
    stat_.SendFailedByte += count;
    ++stat_.SendFailedCount;
    logger_.Errorf("Write fail, err =%s ...", written.status.message());
    return false;
  }
  if (count == 0) return false;  // a download-only connection
  stat_.SendByte += count;
  stat_.SendCount += step.sends;
  // Once stopped, the side ends after what it moved is counted.
  return !closech_.IsClosed();
}

void Client::CountDelivery(const Delivery& delivery) {
  stat_.DeliveredByte += delivery.bytes;
  stat_.DeliveredCount += delivery.datagrams;
  stat_.ReportedSendCount += delivery.sent;
  stat_.DeliveredNs += delivery.ns;
}

double Client::ReadSize(base::Clock::TimePoint start, double size) const {
  const double full = cfg_.SizePerWriteByte.Byte();
  if (!cfg_.RXSmaker) return full;
  // Before the shaping settles the first size stays.
  if (size >= 0 && clock_.Now() - start <= kShapeSettle) return size;
  return cfg_.RXSmaker->GetSinNumByTime(full);
}

bool Client::CountRead(const netutil::IoResult& read, int64_t n, int64_t blocks) {
  if (!read.status.ok()) {
    tester_.AddSumRecvByte(n);
    stat_.RecvFailedByte += n;
    ++stat_.RecvFailedCount;
    return false;
  }
  const auto count = static_cast<int64_t>(read.count);
  stat_.RecvByte += count;
  stat_.RecvCount += blocks;
  tester_.AddLineRecvByte(count);
  return !closech_.IsClosed();
}

void Client::LogClose(const std::string& reason, const base::Status& closed) {
  if (!closed.ok()) {
    logger_.Errorf("close connection with reason(%s) failed: %s", reason, closed.message());
  } else {
    logger_.Infof("close conntection succeeded with reason(%s)", reason);
  }
  stat_.Connected = 0;
}

void Client::SessionEnded() { reconnectAfter(sessionTick_); }

}  // namespace speedtest
