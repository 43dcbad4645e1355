/*
 * Builds and runs the clients that put load on one line, and collects their counters, rate samples
 * and NIC readings. A tester is created by the factory function, which validates the spec, sets up
 * the shared loops, pacer and shaper, and then makes one client per planned connection. Run starts
 * them, a raised stop signal leads through End to stopAll, and the line watch can take that last
 * step earlier. The client table, the list of started clients and the running and stopping flags
 * share one mutex, which is released before client tasks are waited for.
 */
#include "speedtest/speed_tester.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "settings/settings.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kClientReconnectInterval = 2s;
constexpr uint32_t kIDModulus = 1000000;

// The compact text of a duration of 1 s or more: "8s", "1m30s", "1h0m0.5s".
std::string compactDuration(std::chrono::nanoseconds d) {
  // For 3600.5 s this gives h = 1, m = 0 and ns = 500000000, so the text is "1h0m0.5s": minutes
  // are written whenever hours are, even when they are 0.
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  const auto ns = (d - h - m).count();
  std::string text;
  if (h.count() > 0) text += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) text += std::to_string(m.count()) + "m";
  std::string fraction = base::Sprintf("%09lld", static_cast<long long>(ns % 1000000000));
  // Nine padded digits keep the leading zeros: 50 ms is "050000000" and trims to "05". For a whole
  // second nothing but zeros is found, npos + 1 wraps to 0, and the erase empties the string,
  // which drops the decimal point too.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  text += std::to_string(ns / 1000000000) + (fraction.empty() ? "" : "." + fraction) + "s";
  return text;
}

// Connections of one plan to the same peer from the same address share the
// text their ID is made of; a repeat gets an ID of its own, so that every
// planned connection keeps its client.
std::string planID(const ConnSpec& conn, int64_t now, const SpeedTester::Clients& planned) {
  const std::string text = conn.LocalAddr + conn.RemoteAddr;
  std::string id = makeID(text, now);
  // The suffix counts up until the ID is free: the plain text first, then "#1", "#2" and so on.
  // This also settles two different address pairs whose checksums leave the same remainder.
  // Without it, emplace into the table would ignore the second client.
  for (int repeat = 1; planned.count(id) != 0; ++repeat) id = makeID(text + "#" + std::to_string(repeat), now);
  return id;
}

// `specs` with the nodes that no client of `open` connects to first, each
// part in its given order: a line that falls short gains most from a new peer.
std::vector<ConnSpec> newNodesFirst(const std::vector<ConnSpec>& specs, const SpeedTester::Clients& open) {
  std::set<std::string> opened;
  for (const auto& [id, client] : open) opened.insert(client->GetRemoteAddr());
  std::vector<ConnSpec> ordered = specs;
  // With a client open to A, the specs A, B, A, C become B, C, A, A. Nodes already in use are
  // moved back, not dropped, so they still serve when no new one can be added.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [&](const ConnSpec& conn) { return opened.count(conn.RemoteAddr) == 0; });
  return ordered;
}

// The started loops that every tester on `clock` shares, so that a
// process's loop threads do not grow with its lines. Made with the
// "event_loops" setting's count when no tester holds them; the last
// tester to let them go stops them.
base::Result<std::shared_ptr<evloop::Loops>> sharedLoops(base::Clock& clock) {
  static std::mutex mu;
  static std::map<base::Clock*, std::weak_ptr<evloop::Loops>> shared;
  // Held through the start as well, so that two testers created at the same moment cannot each
  // build a set of loops for one clock.
  std::lock_guard<std::mutex> lock(mu);
  std::weak_ptr<evloop::Loops>& held = shared[&clock];
  // The map keeps weak references, so it never keeps loops alive by itself; an expired entry is
  // simply filled again.
  if (std::shared_ptr<evloop::Loops> loops = held.lock()) return loops;
  auto loops = std::make_shared<evloop::Loops>(settings::Current().event_loops, clock);
  if (base::Status started = loops->Start(); !started.ok()) return started;
  // Stored only after a successful start: after a failure the entry stays empty and the next
  // caller tries afresh.
  held = loops;
  return loops;
}

double megabits(units::Size bandwidth) {
  // 200000000 bits give 200. Zero or less is passed through undivided.
  const auto bits = static_cast<double>(bandwidth.bits());
  return bits <= 0 ? bits : bits / 1000000;
}

}  // namespace

// A bandwidth of 0 skips its check. Any other must cover at least one block a second, since the
// read pacer's rate is the bandwidth divided by the block size.
base::Status ValidateAmendSpec(const Spec& spec) {
  if (spec.RXBandwidth.bits() != 0 && spec.RXBandwidth < spec.SizePerReadByte) {
    return base::Errorf("rbw=%s < bs=%s", spec.RXBandwidth.NetHumanSize(4).c_str(),
                        spec.SizePerReadByte.DecimalHumanSize(4).c_str());
  }
  if (spec.TXBandwidth.bits() != 0 && spec.TXBandwidth < spec.SizePerWriteByte) {
    return base::Errorf("wbw=%s < bs=%s", spec.TXBandwidth.NetHumanSize(4).c_str(),
                        spec.SizePerWriteByte.DecimalHumanSize(4).c_str());
  }
  if (spec.TestDuration < kMinTestDuration) return base::Errorf("duration < 8s");
  if (spec.Conns.empty()) return base::Errorf("count of conn is 0");
  return {};
}

std::string makeID(const std::string& text, int64_t now) {
  const std::string dated = text + std::to_string(now);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(dated.data()), static_cast<uInt>(dated.size()));
  // The remainder is not padded, so an ID can be shorter than six digits. The same text within the
  // same second gives the same ID.
  return std::to_string(crc % kIDModulus);
}

std::string makeID(const std::string& text) { return makeID(text, base::UnixNow()); }

base::Result<std::unique_ptr<SpeedTester>> NewSpeedTester(std::shared_ptr<const base::StopSignal> stop,
                                                          std::shared_ptr<Protocol> proto,
                                                          std::shared_ptr<speed_controler::Controller> controller,
                                                          int cliThreshold, common::Logger logger, Mode mode,
                                                          const Spec& spec, base::Clock& clock) {
  // Checked before anything is acquired; the division for the read pacer below relies on it.
  const base::Status valid = ValidateAmendSpec(spec);
  if (!valid.ok()) return base::Errorf("invaild spec: %s", valid.message().c_str());
  base::Result<std::unique_ptr<nicstater::NicStater>> nics = nicstater::NicStater::New(clock);
  if (!nics.ok()) return nics.status();
  base::Result<std::shared_ptr<evloop::Loops>> loops = sharedLoops(clock);
  if (!loops.ok()) return loops.status();
  // The constructor is private and reachable through friendship, which std::make_unique does not
  // have, hence the plain new.
  std::unique_ptr<SpeedTester> tester(
      new SpeedTester(std::move(stop), spec, std::move(logger), std::move(*nics), std::move(*loops), clock));
  if (spec.RxWCtx.Enable) {
    base::Result<std::shared_ptr<sinmaker::SinMaker>> shaper =
        sinmaker::NewSinMaker(spec.RxWCtx.Hiptime, spec.RxWCtx.MinDivMax);
    if (!shaper.ok()) return shaper.status();
    tester->rxSmaker_ = std::move(*shaper);
  }
  // The pacer and the shaper must be in place before the clients are made, because lineConfig
  // hands their pointers on. With 80000000 bits per second and blocks of 80000 bits the pacer runs
  // at 1000 blocks per second, shared by all clients of the line.
  if (spec.RXBandwidth.bits() != 0) {
    tester->rxLimiter_ = std::make_shared<ratelimit::Pacer>(spec.RXBandwidth.bits() / spec.SizePerReadByte.bits());
  }
  for (const ConnSpec& conn : spec.Conns) {
    const std::string id = planID(conn, base::UnixNow(clock), tester->clients_);
    // The client is given a reference to the tester, which stays valid when the owning pointer is
    // returned, as the object itself does not move.
    base::Result<std::unique_ptr<Client>> client =
        NewSpeedTestClient(id, proto, *tester, mode, tester->lineConfig(conn, controller));
    if (!client.ok()) return base::Errorf("creat client failed: %s", client.message().c_str());
    tester->clients_.emplace(id, std::move(*client));
  }
  tester->cliThreshold_ = cliThreshold;
  return tester;
}

// Members are initialised in the order the header declares them, so clock_ must stay declared
// ahead of id_ and trec_, which read it here.
SpeedTester::SpeedTester(std::shared_ptr<const base::StopSignal> stop, const Spec& spec, common::Logger logger,
                         std::unique_ptr<nicstater::NicStater> nics, std::shared_ptr<evloop::Loops> loops,
                         base::Clock& clock)
    : stopCh_(std::move(stop)),
      clock_(clock),
      loops_(std::move(loops)),
      id_(makeID(spec.StatNic, base::UnixNow(clock_))),
      spec_(spec),
      logger_(logger.Named("SpeedTester")),
      intervalNster_(std::move(nics)),
      trec_(time_record::NewTRec(clock_)) {}

// The tasks have to end before the members are destroyed. A tester abandoned halfway through its
// creation has no started client, so there is nothing to wait for.
SpeedTester::~SpeedTester() { stopAll(); }

SpeedTestClientConfig SpeedTester::lineConfig(const ConnSpec& conn,
                                              std::shared_ptr<speed_controler::Controller> controller) const {
  SpeedTestClientConfig cfg;
  cfg.RemoteAddr = conn.RemoteAddr;
  cfg.LocalAddr = conn.LocalAddr;
  cfg.BindNic = conn.BindNic;
  cfg.RXBandwidth = conn.RXBandwidth;
  cfg.TXBandwidth = conn.TXBandwidth;
  // IpP stays empty: the addresses decide the family.
  cfg.ReconnectInterval = kClientReconnectInterval;
  cfg.SizePerWriteByte = spec_.SizePerReadByte;
  cfg.SizePerReadByte = spec_.SizePerReadByte;
  // Null when the spec sets no read bandwidth; the shaper is likewise null unless the wave is
  // enabled.
  cfg.RXBWLimiter = rxLimiter_;
  cfg.RXSmaker = rxSmaker_;
  cfg.TXBWLimiter = std::move(controller);
  cfg.Deadline = spec_.Deadline;
  return cfg;
}

void SpeedTester::Run() {
  logger_.Infof("start to speedtest with (rbw=%s wbw=%s duration=%s)", spec_.RXBandwidth.NetHumanSize(2),
                spec_.TXBandwidth.NetHumanSize(2), compactDuration(spec_.TestDuration));
  std::lock_guard<std::mutex> lock(mutex_);
  trec_->MarkStart();
  // A second pass would start clients twice and list them twice. After stopAll has taken the list
  // of started clients, a newly started one would have nobody to wait for it.
  if (running_ || stopping_) return;
  running_ = true;
  for (const auto& [id, client] : clients_) startLocked(client);
}

void SpeedTester::startLocked(std::shared_ptr<Client> client) {
  client->Start();
  started_.push_back(std::move(client));
}

void SpeedTester::SpeedTest() {
  Run();
  stopCh_->Wait();
  End();
}

void SpeedTester::SpeedTestAll(const std::vector<std::shared_ptr<SpeedTester>>& testers) {
  // All lines start before the first wait, so their tests overlap. The waits then go in order: if
  // the first line stops at 10 s and the second at 8 s, the second is ended after the first.
  for (const auto& tester : testers) tester->Run();
  for (const auto& tester : testers) {
    tester->stopCh_->Wait();
    tester->End();
  }
}

void SpeedTester::End() {
  logger_.Infof("it's time to end speedtest, stoping clients ...");
  // The line watch stops the clients itself once it has marked the line.
  if (RxLineReply()) {
    // The flag is raised before the watch stops the clients, so they may still be winding down;
    // returning here at once could leave tasks running.
    stopped_.Wait();
  } else {
    Stop();
  }
}

void SpeedTester::Stop() {
  stopAll();
  logger_.Infof("clients stop succeeded and return result");
}

void SpeedTester::stopAll() {
  Clients clients;
  std::vector<std::shared_ptr<Client>> started;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = !stopping_;
    stopping_ = true;
    clients = clients_;
    // The swap hands each started client to a single call, which waits for it once. Clients
    // already removed from the table are still in this list.
    started.swap(started_);
  }
  // Done without the mutex, so that a task calling back into a locking method can finish. All
  // clients are told to stop before the first wait, so their shutdowns overlap instead of adding
  // up.
  for (const auto& [id, client] : clients) client->Stop();
  for (const auto& client : started) client->Wait();
  if (first) stopped_.Close();
}

void SpeedTester::Reset() {
  // The loop runs over a copy whose shared pointers keep a client alive even if it is removed
  // meanwhile.
  for (const auto& [id, client] : GetAllClient()) client->Reset();
}

std::vector<SpeedStat> SpeedTester::Stats() const {
  std::vector<SpeedStat> stats;
  for (const auto& [id, client] : GetAllClient()) stats.push_back(client->Stat());
  return stats;
}

base::Status SpeedTester::AddOneConn(std::shared_ptr<Protocol> proto, const std::vector<ConnSpec>& specs,
                                     std::shared_ptr<speed_controler::Controller> controller) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return base::Errorf("tester is stopping, no connection added");
  // With a threshold of 10, a table of 10 still admits one more and a table of 11 is refused. A
  // negative threshold counts as 0, since the cast to an unsigned type would make it huge.
  if (clients_.size() > static_cast<size_t>(std::max(cliThreshold_, 0))) {
    return base::Errorf("the current number of connections is greater than the threshold: [%d]", cliThreshold_);
  }
  for (const ConnSpec& conn : newNodesFirst(specs, clients_)) {
    // No suffix is tried here, unlike for planned connections: the same address pair within one
    // second gives the same ID and is skipped below.
    const std::string id = makeID(conn.LocalAddr + conn.RemoteAddr, base::UnixNow(clock_));
    base::Result<std::unique_ptr<Client>> client =
        NewSpeedTestClient(id, proto, *this, Mode::kRxServer, lineConfig(conn, controller));
    if (!client.ok()) {
      logger_.Errorf("add conn failed: creat client failed: %s", client.message());
      // A failed entry does not end the search; the first one that passes all checks is added and
      // the call returns.
      continue;
    }
    if (blackCliCache_.Get(conn.RemoteAddr)) {
      logger_.Debugf("tester: [%s] AddConn, black client: [%s] so continue, remote addr: [%s]", id_, id,
                     conn.RemoteAddr);
      continue;
    }
    if (clients_.count(id) != 0) {
      logger_.Debugf("tester: [%s] AddConn, repeat client: [%s] so continue, remote addr: [%s]", id_, id,
                     conn.RemoteAddr);
      continue;
    }
    std::shared_ptr<Client> added = std::move(*client);
    clients_.emplace(id, added);
    // When the tester does not run yet, the table entry is enough, because Run starts whatever the
    // table holds.
    if (running_) startLocked(std::move(added));
    return {};
  }
  return base::Errorf("the available node was not found");
}

base::Status SpeedTester::RmClient(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return base::Errorf("not find client: %s", id.c_str());
  // Only asks the client to stop. The list of started clients still holds it, so stopAll can wait
  // for its task later.
  it->second->Stop();
  clients_.erase(it);
  return {};
}

SpeedTester::Clients SpeedTester::GetAllClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

std::optional<std::any> SpeedTester::GetBlackCli(const std::string& remote) const {
  return blackCliCache_.Get(remote);
}

void SpeedTester::SetBlackCli(const std::string& remote, std::any value) {
  blackCliCache_.Set(remote, std::move(value));
}

std::pair<int64_t, int64_t> SpeedTester::GetInterValNicByte() {
  intervalNster_->Stat();
  return intervalNster_->GetNicByte(false, spec_.StatNic);
}

void SpeedTester::AppendBitpsRecords(double nicSendBitps, double sendBitps, double nicRecvBitps, double recvBitps) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Idle intervals are left out, so they cannot pull down the percentile or widen the deviation.
  // NIC and application rates are appended together, which keeps both lists the same length and
  // their entries paired by interval.
  if (sendBitps > 0) {
    records_.NicSendBitpsRecord.push_back(nicSendBitps);
    records_.SendBitpsRecord.push_back(sendBitps);
  }
  if (recvBitps > 0) {
    records_.NicRecvBitpsRecord.push_back(nicRecvBitps);
    records_.RecvBitpsRecord.push_back(recvBitps);
  }
}

SpeedTester::BitpsRecords SpeedTester::GetBitpsRecords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::tuple<double, double, double> SpeedTester::GetBitpsDetail(std::vector<double>& samples) {
  if (samples.empty()) return {0, 0, 0};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // For 30 samples the index is floor(28.5) = 28, the second largest. The index stays below n, so
  // small sets simply yield their maximum: 10 samples give index 9.
  const double percentile = samples[static_cast<size_t>(std::floor(0.95 * static_cast<double>(n)))];
  // A single sample has no deviation, and the n - 1 below would divide by 0.
  if (n < 2) return {percentile, samples.front(), 0};
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(n);
  double squares = 0;
  for (const double s : samples) squares += (s - mean) * (s - mean);
  return {percentile, samples.back(), std::sqrt(squares / static_cast<double>(n - 1))};
}

void SpeedTester::CheckRxLineRetry(nicstater::NicStater& nics, std::chrono::milliseconds period) {
  if (spec_.StatNic.empty()) return;
  while (true) {
    // The wait comes first, so the counters get a full period to move before their first reading.
    if (stopCh_->WaitFor(period)) return;
    nics.Stat();
    const auto [sent, received] = nics.GetNicByte(true, spec_.StatNic);
    // One silent direction is enough. Leaving before the copy below keeps the records of the last
    // good sample.
    if (sent <= 0 || received <= 0) break;
    // Taken before the lock, because Stats locks the same mutex itself.
    std::vector<SpeedStat> stats = Stats();
    const int64_t now = base::UnixNow(clock_);
    // The clients are still running, so each copy is dated with the moment of the sample.
    for (SpeedStat& stat : stats) stat.EndAtTs = now;
    std::lock_guard<std::mutex> lock(mutex_);
    rxStats_ = std::move(stats);
  }
  rxLineReply_ = true;
  Stop();
}

std::vector<SpeedStat> SpeedTester::RxStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rxStats_;
}

int64_t SpeedTester::GetRunSec() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is needed because Run may restart the record at the same time.
  return trec_->GetRunSec(true);
}

double SpeedTester::RXBandwidth() const { return megabits(spec_.RXBandwidth); }

double SpeedTester::TXBandwidth() const { return megabits(spec_.TXBandwidth); }

}  // namespace speedtest
