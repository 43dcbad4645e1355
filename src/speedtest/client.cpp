#include "speedtest/client.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/cdn.h"
#include "protocols/http/http_protocol.h"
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
// A download's only upstream traffic: one byte this often, enough for a
// peer that vanished without a word to fail the connection.
constexpr auto kKeepAlivePeriod = 1s;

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

// The tick to wait for after the one at `tick` was served. A tick that
// fell due meanwhile is pending and due at once; the ones before it are
// lost, so the ticks keep their phase.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::nanoseconds period) {
  const auto now = std::chrono::steady_clock::now();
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
                                                         SpeedTester& tester, int mode,
                                                         const SpeedTestClientConfig& cfg) {
  SpeedTestClientConfig own = cfg;
  const base::Status valid = ValidateAmendSpeedTestClientConfig(own);
  if (!valid.ok()) return base::Errorf("validate config failed: %s", valid.message().c_str());
  return std::unique_ptr<Client>(new Client(id, std::move(proto), tester, mode, own));
}

Client::Client(std::string id, std::shared_ptr<Protocol> proto, SpeedTester& tester, int mode,
               const SpeedTestClientConfig& cfg)
    : id_(std::move(id)),
      cfg_(cfg),
      tester_(tester),
      proto_(std::move(proto)),
      mode_(mode),
      rxLimiter_(blockPacer(cfg.RXBandwidth, cfg.SizePerReadByte)),
      txLimiter_(blockPacer(cfg.TXBandwidth, cfg.SizePerWriteByte)),
      logger_(tester.logger().Named("SpeedTestCli-" + id_)) {}

void Client::Run() {
  const auto period = std::max<std::chrono::nanoseconds>(cfg_.ReconnectInterval, kMinReconnectInterval);
  logger_.Infow("client start to run", {{"cfg", describe(cfg_)}});
  stat_.StartAtTs = time_record::UnixNow();
  stat_.StartNs = monotonicNs();
  // The first attempt comes at once: the test's time counts from the start.
  for (auto tick = std::chrono::steady_clock::now(); !closech_.WaitUntil(tick); tick = nextTick(tick, period)) {
    const base::Result<std::shared_ptr<netutil::Conn>> conn = holdConnected();
    if (!conn.ok() || !*conn) continue;
    serve(*conn);
    close("write/read failed", false);
  }
  logger_.Infof("client stop and exit");
  stat_.EndAtTs = time_record::UnixNow();
  stat_.EndNs = monotonicNs();
}

void Client::Stop() {
  closech_.Close();
  close("be stop", true);
}

void Client::Reset() {
  stat_.StartAtTs = time_record::UnixNow();
  stat_.StartNs = monotonicNs();
  for (std::atomic<int64_t>* counter :
       {&stat_.SendByte, &stat_.SendRetranPackage, &stat_.SendCount, &stat_.SendFailedByte, &stat_.SendFailedCount,
        &stat_.RecvByte, &stat_.RecvCount, &stat_.RecvFailedByte, &stat_.RecvFailedCount,
        &stat_.ConnectFailedCount}) {
    counter->store(0);
  }
}

SpeedStat Client::Stat() const {
  SpeedStat copy;
  CopySpeedStat(stat_, copy);
  copy.ID = id_;
  copy.StatAtTs = time_record::UnixNow();
  const int64_t start = stat_.StartNs.load();
  const int64_t end = stat_.EndNs.load();
  if (start != 0) copy.RunNs = (end != 0 ? end : monotonicNs()) - start;
  return copy;
}

base::Result<std::shared_ptr<netutil::Conn>> Client::holdConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isstop_) return base::Errorf("stoped");
  if (conn_) return conn_;
  std::string remote = cfg_.RemoteAddr;
  base::Result<std::unique_ptr<netutil::Conn>> conn = connect(remote);
  if (!conn.ok()) {
    ++stat_.ConnectFailedCount;
    logger_.Warnf("connect remote=%s failed: %s", remote, conn.message());
    return conn.status();
  }
  if (!*conn) return std::shared_ptr<netutil::Conn>();  // the CDN named no target
  logger_.Infof("connect remote=%s succeeded", remote);
  conn_ = std::move(*conn);
  stat_.Connected = 1;
  return conn_;
}

base::Result<std::unique_ptr<netutil::Conn>> Client::connect(std::string& remote) {
  if (mode_ != kModeCdn) return proto_->Connect(cfg_.LocalAddr, remote, cfg_.BindNic, cfg_.IpP);
  // A CDN client's transport is HTTP; its deadline bounds the redirect question too.
  const auto* given = dynamic_cast<const http::HTTPProtocol*>(proto_.get());
  const http::HTTPProtocol cdn = given ? *given : http::HTTPProtocol();
  const std::optional<std::string> target =
      common::GetRedirectUrl(common::GetAuthenticationURL(remote), cdn.deadline());
  remote = target.value_or("");
  logger_.Infof("cdn remote addr: %s", remote);
  if (!target) {
    // Reading the SN runs a command: only when no request could be the reason.
    if (const base::Result<std::string> sn = common::ReqSN(); !sn.ok()) warnNoCdnRequest(logger_, sn.status());
    return std::unique_ptr<netutil::Conn>();
  }
  return cdn.ConnectCdn(cfg_.LocalAddr, remote, cfg_.BindNic, cfg_.IpP, transport_);
}

void Client::serve(const std::shared_ptr<netutil::Conn>& conn) {
  base::StopSignal readEnded;
  std::thread writer([&] {
    if (cfg_.TXBWLimiter || txLimiter_) {
      writeLoop(*conn);
    } else {
      keepAlive(*conn, readEnded);
    }
  });
  std::thread reader([&] {
    readLoop(*conn);
    readEnded.Close();
  });
  writer.join();
  reader.join();
}

void Client::writeLoop(netutil::Conn& conn) {
  const std::vector<char> block(static_cast<size_t>(cfg_.SizePerWriteByte.bits() / 8));
  std::set<std::string> refusals;
  while (true) {
    if (cfg_.TXBWLimiter) cfg_.TXBWLimiter->Take();
    if (txLimiter_) txLimiter_->Take();
    if (!countWrite(conn.Write(block.data(), block.size()), block.size(), refusals)) return;
    if (closech_.IsClosed()) return;
  }
}

void Client::keepAlive(netutil::Conn& conn, const base::StopSignal& readEnded) {
  const char byte = 0;
  std::set<std::string> refusals;
  while (!readEnded.WaitFor(kKeepAlivePeriod)) {
    if (!countWrite(conn.Write(&byte, 1), 1, refusals)) return;
  }
}

bool Client::countWrite(const netutil::IoResult& written, size_t size, std::set<std::string>& refusals) {
  const auto count = static_cast<int64_t>(written.count);
  if (written.refused) {
    // The socket still works: the next datagram may pass.
    tester_.AddSumSendByte(static_cast<int64_t>(size));
    stat_.SendFailedByte += static_cast<int64_t>(size);
    ++stat_.SendFailedCount;
    if (refusals.insert(written.status.message()).second) {
      logger_.Warnf("send refused, err =%s; counted as failed sends from now on", written.status.message());
    }
    return true;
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
  ++stat_.SendCount;
  return true;
}

void Client::readLoop(netutil::Conn& conn) {
  const auto start = std::chrono::steady_clock::now();
  const double full = cfg_.SizePerWriteByte.Byte();
  double size = cfg_.RXSmaker ? cfg_.RXSmaker->GetSinNumByTime(full) : full;
  std::vector<char> buf;
  while (true) {
    if (cfg_.RXBWLimiter) cfg_.RXBWLimiter->Take();
    if (rxLimiter_) rxLimiter_->Take();
    if (cfg_.RXSmaker && std::chrono::steady_clock::now() - start > kShapeSettle) {
      size = cfg_.RXSmaker->GetSinNumByTime(full);
    }
    const ReadN read = readNByte(conn, static_cast<int64_t>(size), buf);
    if (!read.status.ok()) {
      tester_.AddSumRecvByte(read.n);
      stat_.RecvFailedByte += read.n;
      ++stat_.RecvFailedCount;
      return;
    }
    stat_.RecvByte += read.count;
    ++stat_.RecvCount;
    tester_.AddLineRecvByte(read.count);
    if (closech_.IsClosed()) return;
  }
}

Client::ReadN Client::readNByte(netutil::Conn& conn, int64_t n, std::vector<char>& buf) {
  buf.resize(static_cast<size_t>(n));
  ReadN read{.count = 0, .n = n, .status = {}};
  while (read.count < n && read.status.ok()) {
    const netutil::IoResult r = conn.Read(buf.data() + read.count, static_cast<size_t>(n - read.count));
    read.count += static_cast<int64_t>(r.count);
    read.status = r.status;
  }
  // A block read whole counts even when the stream failed right after it.
  if (read.count >= n) {
    read.status = {};
  } else if (read.count > 0 && netutil::IsEof(read.status)) {
    read.status = netutil::UnexpectedEof();
  }
  return read;
}

void Client::close(const std::string& reason, bool stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_) {
    const base::Status closed = conn_->Close();
    if (!closed.ok()) {
      logger_.Errorf("close connection with reason(%s) failed: %s", reason, closed.message());
    } else {
      logger_.Infof("close conntection succeeded with reason(%s)", reason);
    }
    conn_.reset();
    stat_.Connected = 0;
  }
  isstop_ = stop;
}

}  // namespace speedtest
