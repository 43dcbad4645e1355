// The download engine of the server-node mode: it holds the line testers by
// ID, owns the event bus on which the watchers ask for connections to be
// added or removed, and runs testers and watchers together until every
// tester has ended. GetTesters, Publish and Subscribe are thread-safe; Run
// is called once.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "speedtest/speed_tester.h"

namespace rx {

using Topic = std::string;

// Where the watchers send their requests to the connection manager.
inline constexpr char kConnManagerTopic[] = "ConnManagerTopic";

// A watcher run beside the testers.
class SpeedVisitor {
 public:
  virtual ~SpeedVisitor() = default;
  // Works until Stop.
  virtual void Run() = 0;
  // Called once.
  virtual void Stop() = 0;
};

// Tester ID -> tester.
using Testers = std::map<std::string, std::shared_ptr<speedtest::SpeedTester>>;

class SpeedEngine {
 public:
  virtual ~SpeedEngine() = default;
  // Built before Run and never changed.
  virtual const Testers& GetTesters() const = 0;
  // Delivers `data` to the topic's handlers on the calling thread.
  virtual void Publish(const Topic& topic, std::any data) = 0;
  // Runs every visitor in a thread of its own and every tester's SpeedTest
  // in another; once all testers have returned, stops the visitors in list
  // order, joins them and drops the subscriptions.
  virtual void Run(const std::vector<std::shared_ptr<SpeedVisitor>>& visitors) = 0;
  // Subscribes `handler` under `name`; a refused name ends the process, as
  // only a programming error can cause it. A handler must not use the
  // engine's Publish or Subscribe.
  virtual void Subscribe(const Topic& topic, const std::string& name,
                         std::function<void(const std::any& data)> handler) = 0;
};

// An engine for `testers`; of two testers with the same ID only the later
// one is kept.
std::shared_ptr<SpeedEngine> NewRXSpeedEngine(const std::vector<std::shared_ptr<speedtest::SpeedTester>>& testers,
                                              const common::Logger& logger);

}  // namespace rx
