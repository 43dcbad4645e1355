// The connection manager: a download watcher that every period removes and
// black-lists the connections that keep failing to connect, and that
// carries out the "add" and "sub" requests published on
// kConnManagerTopic. Run in one thread, Stop from another; Handler runs on
// the publishing thread, one message at a time.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "rx/conn_message.h"
#include "rx/engine.h"
#include "speedtest/client.h"
#include "speedtest/protocol.h"
#include "speedtest/speed_tester.h"

namespace rx {

// A connection with more failed connection attempts than this has failed.
inline constexpr int64_t kClientFailedThreshold = 20;

class ConnManager : public SpeedVisitor {
 public:
  // Supervises every `period`, counted from now. "add" asks the dispatch
  // service for nodes; its requests, checks and connections end by `deadline`.
  ConnManager(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period, const common::Logger& logger,
              int64_t clientFailedThreshold, base::Deadline deadline);

  void Run() override;
  void Stop() override;

  // The subscriber on kConnManagerTopic: carries out a ConnMangerMessage.
  // Failures are logged and dropped. Must not publish.
  void Handler(const std::any& data);

  // One supervision pass: for each failed connection, publishes its "sub"
  // (removed at once by Handler) and then black-lists its node.
  void connStatusSupervise();

 private:
  // The tester's connections that have failed, in no defined order.
  std::vector<std::shared_ptr<speedtest::Client>> failedClientFromTester(const speedtest::SpeedTester& tester) const;
  // A failed connection if there is one, else any connection, else none.
  std::shared_ptr<speedtest::Client> choseAClientForSub(const speedtest::SpeedTester& tester) const;
  void add(const std::string& msg, speedtest::SpeedTester& tester);
  void sub(const std::string& msg, const ConnMangerMessage& message, speedtest::SpeedTester& tester);

  std::mutex mutex_;  // held for one supervision pass
  const std::shared_ptr<SpeedEngine> regulator_;
  const std::shared_ptr<speedtest::Protocol> proto_;  // of the added connections
  const int64_t clientFailedThreshold_;
  const base::Deadline deadline_;
  const common::Logger log_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::nanoseconds period_;
  base::StopSignal close_;
};

// Tests lower `clientFailedThreshold`: at the 2 s reconnect tick, 21 failed
// attempts take 42 s.
std::shared_ptr<ConnManager> NewConnManger(std::shared_ptr<SpeedEngine> engine,
                                           std::chrono::nanoseconds period = std::chrono::seconds(120),
                                           const common::Logger& logger = {},
                                           int64_t clientFailedThreshold = kClientFailedThreshold,
                                           base::Deadline deadline = base::kNoDeadline);

}  // namespace rx
