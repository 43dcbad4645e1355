// SpeedTester: runs the test of one line. It owns the line's clients, one
// per planned connection, and shares the event loops they run on with the
// other testers of the process (as many loops as the "event_loops" setting
// says, however many lines run); it gives them the line's shared pacing,
// starts and stops them and hands out their counters; it also keeps the line's interval NIC sampler, the
// per-interval rate samples and a black list of nodes. Thread-safe, except
// where a member says which one task uses it.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/status.h"
#include "base/stop_signal.h"
#include "cache/expiring_cache.h"
#include "common/logger.h"
#include "evloop/loop.h"
#include "nicstater/nic_stater.h"
#include "ratelimit/pacer.h"
#include "sinmaker/sin_maker.h"
#include "speed_controler/controller.h"
#include "speedtest/client.h"
#include "speedtest/mode.h"
#include "speedtest/protocol.h"
#include "speedtest/speed_stat.h"
#include "time_record/time_record.h"
#include "units/size.h"

namespace speedtest {

// A shorter test leaves too few seconds for its statistics; a spec below it
// is refused.
inline constexpr std::chrono::seconds kMinTestDuration{8};

// A runner's tester accepts this many connections beyond the plan.
inline constexpr int kExtraConns = 50;

// The sine shaping wanted for reads.
struct WaveCtx {
  bool Enable = false;
  double MinDivMax = 0;  // smallest block / largest block
  int64_t Hiptime = 0;   // hour of the day (0 to 24) of the largest block
};

// As a nested JSON object with the keys "enable", "mindivmax", "hiptime",
// in either kind of JSON object.
template <typename Json>
void to_json(Json& j, const WaveCtx& w) {
  j = {{"enable", w.Enable}, {"mindivmax", w.MinDivMax}, {"hiptime", w.Hiptime}};
}

// The test of one line.
struct Spec {
  std::string StatNic;  // whose kernel counters measure the line
  std::string BindNic;
  units::Size RXBandwidth;  // bits per second; 0: no line read pacer
  WaveCtx RxWCtx;
  units::Size TXBandwidth;
  std::chrono::nanoseconds TestDuration{0};
  units::Size SizePerWriteByte;  // bits
  units::Size SizePerReadByte;   // bits; every client's block for reads and writes
  std::vector<ConnSpec> Conns;
  base::Deadline Deadline = base::kNoDeadline;  // the clients' set-up steps end by it
};

// Checks `spec` without changing it.
base::Status ValidateAmendSpec(const Spec& spec);

// A decimal ID of at most 6 digits: the CRC-32 of `text` followed by the
// Unix second `now`, modulo 1000000.
std::string makeID(const std::string& text, int64_t now);
std::string makeID(const std::string& text);

class SpeedTester {
 public:
  using Clients = std::map<std::string, std::shared_ptr<Client>>;

  ~SpeedTester();  // stops the clients still running and joins their tasks
  SpeedTester(const SpeedTester&) = delete;
  SpeedTester& operator=(const SpeedTester&) = delete;

  // Starts every client on the loops; returns at once. Later calls,
  // and calls after Stop, only restart the run-time record.
  void Run();
  // Run, then waits for the stop signal, then End.
  void SpeedTest();
  // SpeedTest of several lines on the caller's thread, so that a line
  // costs no thread of its own: runs them all, then ends each once its stop
  // signal has fired.
  static void SpeedTestAll(const std::vector<std::shared_ptr<SpeedTester>>& testers);
  // After the stop signal: stops the clients, or waits for the line watch
  // that stops them. Returns once every client task has ended. Without a
  // thread of its own for the wait, a line costs none.
  void End();
  // Stops every client and waits for all client tasks. Later AddOneConn
  // calls are refused.
  void Stop();
  void Reset();
  // One record per client, in no particular order.
  std::vector<SpeedStat> Stats() const;

  // Adds an entry of `specs` whose node is not black-listed and that is not
  // already a client, as a client of mode kRxServer, preferring nodes that
  // no client of the line has open yet; it starts at once when the tester
  // runs, else with Run. Fails while the table holds more than the client
  // limit, once Stop has begun ("tester is stopping, no connection added"),
  // and with "the available node was not found".
  base::Status AddOneConn(std::shared_ptr<Protocol> proto, const std::vector<ConnSpec>& specs,
                          std::shared_ptr<speed_controler::Controller> controller);
  // Stops and removes one client; its task ends shortly after.
  base::Status RmClient(const std::string& id);
  Clients GetAllClient() const;

  // The black list, keyed by a node's remote address: AddOneConn never
  // opens a listed node again while its entry lives.
  std::optional<std::any> GetBlackCli(const std::string& remote) const;
  void SetBlackCli(const std::string& remote, std::any value);

  // The line's (sent, received) NIC bytes since the previous call. Used by
  // one task only (the runner's progress task).
  std::pair<int64_t, int64_t> GetInterValNicByte();

  // The 95th percentile, the maximum and the sample standard deviation of
  // `samples`, which end up sorted.
  static std::tuple<double, double, double> GetBitpsDetail(std::vector<double>& samples);

  // The line watch of a download test: every `period`, samples the run's
  // `nics`; when StatNic's since-begin counters read 0 (the line redialed)
  // it marks RxLineReply and stops the clients. Between samples it keeps
  // RxStats. Returns at once without StatNic, and when the stop signal is
  // raised first. `nics` is used by this task only while it runs.
  void CheckRxLineRetry(nicstater::NicStater& nics, std::chrono::milliseconds period = std::chrono::seconds(1));
  bool RxLineReply() const { return rxLineReply_.load(); }
  // The last records taken while the line still carried traffic.
  std::vector<SpeedStat> RxStats() const;

  // Whole seconds since Run (or creation).
  int64_t GetRunSec();
  // The plan's bandwidths in megabits per second.
  double RXBandwidth() const;
  double TXBandwidth() const;

  // (SumSendByte, SumRecvByte): bytes of failed writes and block sizes of
  // failed reads of the clients, plus what was added.
  std::pair<int64_t, int64_t> SumByte() const { return {sumSendByte_.load(), sumRecvByte_.load()}; }
  void AddSumSendByte(int64_t n) { sumSendByte_ += n; }
  void AddSumRecvByte(int64_t n) { sumRecvByte_ += n; }

  // Bytes the line's clients received, removed clients included; it only
  // grows (Reset leaves it), so two readings always give the line's rate.
  int64_t LineRecvByte() const { return lineRecvByte_.load(); }
  void AddLineRecvByte(int64_t n) { lineRecvByte_ += n; }

  Spec GetSpec() const { return spec_; }
  const std::string& GetNic() const { return spec_.StatNic; }
  const std::string& ID() const { return id_; }
  const common::Logger& logger() const { return logger_; }
  // The loop for the next client that starts, in turn.
  evloop::Loop& NextLoop() { return loops_->Next(); }
  // What the clients' tickers and keep-alives run on and what dates the
  // IDs and records; pacing keeps steady time.
  base::Clock& clock() const { return clock_; }

  // Per-interval rates in bits per second: the samples of the result's
  // 95th percentiles, maxima and deviations.
  struct BitpsRecords {
    std::vector<double> NicSendBitpsRecord;
    std::vector<double> NicRecvBitpsRecord;
    std::vector<double> SendBitpsRecord;
    std::vector<double> RecvBitpsRecord;
  };
  // Appends one interval: the NIC and application send rates when the line
  // sent (`sendBitps` > 0), the receive rates when it received.
  void AppendBitpsRecords(double nicSendBitps, double sendBitps, double nicRecvBitps, double recvBitps);
  BitpsRecords GetBitpsRecords() const;

 private:
  SpeedTester(std::shared_ptr<const base::StopSignal> stop, const Spec& spec, common::Logger logger,
              std::unique_ptr<nicstater::NicStater> nics, std::shared_ptr<evloop::Loops> loops, base::Clock& clock);
  friend base::Result<std::unique_ptr<SpeedTester>> NewSpeedTester(
      std::shared_ptr<const base::StopSignal> stop, std::shared_ptr<Protocol> proto,
      std::shared_ptr<speed_controler::Controller> controller, int cliThreshold, common::Logger logger, Mode mode,
      const Spec& spec, base::Clock& clock);

  // The client configuration of one planned connection.
  SpeedTestClientConfig lineConfig(const ConnSpec& conn,
                                   std::shared_ptr<speed_controler::Controller> controller) const;
  // Under mutex_.
  void startLocked(std::shared_ptr<Client> client);
  // Stops every client and joins every task.
  void stopAll();

  const std::shared_ptr<const base::StopSignal> stopCh_;
  base::Clock& clock_;
  const std::shared_ptr<evloop::Loops> loops_;  // outlive every client and its tasks
  const std::string id_;
  const Spec spec_;
  const common::Logger logger_;
  std::shared_ptr<ratelimit::Pacer> rxLimiter_;
  std::shared_ptr<sinmaker::SinMaker> rxSmaker_;
  const std::unique_ptr<nicstater::NicStater> intervalNster_;
  cache::ExpiringCache<std::any> blackCliCache_;
  int cliThreshold_ = 0;
  std::atomic<int64_t> sumSendByte_{0};
  std::atomic<int64_t> sumRecvByte_{0};
  std::atomic<int64_t> lineRecvByte_{0};
  std::atomic<bool> rxLineReply_{false};
  base::StopSignal stopped_;  // raised when the first stop has joined its tasks

  mutable std::mutex mutex_;  // guards the members below
  Clients clients_;
  std::vector<std::shared_ptr<Client>> started_;  // waited for by Stop
  bool running_ = false;            // clients added from now on start at once
  bool stopping_ = false;
  std::unique_ptr<time_record::TRec> trec_;
  std::vector<SpeedStat> rxStats_;
  BitpsRecords records_;
};

// A tester for `spec` whose clients use `proto` and write under
// `controller`. `stop` ends SpeedTest; AddOneConn accepts a call while the
// table holds at most `cliThreshold` clients. `clock`, which must outlive
// the tester, dates the IDs, the run-time record and the line watch's
// records by its wall time, and times the clients' reconnects and
// keep-alives by its monotonic time. Fails with "invaild spec: <why>", the NIC
// sampler's or the shaper's error, or "creat client failed: <why>".
base::Result<std::unique_ptr<SpeedTester>> NewSpeedTester(
    std::shared_ptr<const base::StopSignal> stop, std::shared_ptr<Protocol> proto,
    std::shared_ptr<speed_controler::Controller> controller, int cliThreshold, common::Logger logger, Mode mode,
    const Spec& spec, base::Clock& clock = base::RealClock());

}  // namespace speedtest
