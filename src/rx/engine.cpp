/*
 * Runs line testers beside their watchers and carries the watchers' requests over an event bus.
 * Subscribe wraps a handler for the bus and stores the action that will undo the subscription; Run
 * uses these actions once the testers have ended and the watchers are joined. The tester map is
 * fixed at construction, so only the stored actions need the mutex.
 */
#include "rx/engine.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "eventbus/bus.h"

namespace rx {
namespace {

class eventHandler : public eventbus::EventHandler {
 public:
  eventHandler(std::string name, std::function<void(const std::any&)> handler)
      : name_(std::move(name)), handler_(std::move(handler)) {}

  void EventHandle(const eventbus::Event& event) override { handler_(event.Data); }
  std::string Name() const override { return name_; }

 private:
  const std::string name_;
  const std::function<void(const std::any&)> handler_;
};

class rxSpeedEngine : public SpeedEngine {
 public:
  rxSpeedEngine(Testers testers, common::Logger log)
      : bus_(eventbus::NewEventBus()), testers_(std::move(testers)), log_(std::move(log)) {}

  const Testers& GetTesters() const override { return testers_; }

  void Publish(const Topic& topic, std::any data) override { bus_->Publish(topic, std::move(data)); }

  void Subscribe(const Topic& topic, const std::string& name, std::function<void(const std::any&)> handler) override {
    auto subscriber = std::make_shared<eventHandler>(name, std::move(handler));
    // A failure ends the process here, so an undo action is stored only for a subscription that
    // exists.
    mustSucceed(bus_->Subscribe(topic, subscriber), "subscribe", topic);
    std::lock_guard<std::mutex> lock(mutex_);
    // The action shares ownership of the subscriber, so the object handed to UnSubscribe is the
    // one that was subscribed.
    closeFuncs_[topic].push_back(
        [this, topic, subscriber] { mustSucceed(bus_->UnSubscribe(topic, *subscriber), "unsubscribe", topic); });
  }

  void Run(const std::vector<std::shared_ptr<SpeedVisitor>>& visitors) override {
    std::vector<std::thread> watchers;
    // Each thread holds its own share of its visitor.
    for (const auto& visitor : visitors) watchers.emplace_back([visitor] { visitor->Run(); });
    std::vector<std::shared_ptr<speedtest::SpeedTester>> lines;
    // The map yields the testers sorted by ID as text, not in the order the caller gave: "10"
    // comes before "9".
    for (const auto& [id, tester] : testers_) lines.push_back(tester);
    speedtest::SpeedTester::SpeedTestAll(lines);

    log_.Debugf("testing end to stop all SpeedVisitor...");
    // A visitor works until Stop, so joining it earlier would hang. Stopping all of them before
    // the first join lets them wind down together, and the subscriptions stay until the last
    // watcher can no longer publish.
    for (const auto& visitor : visitors) visitor->Stop();
    for (std::thread& watcher : watchers) watcher.join();
    unsubscribeAll();
  }

 private:
  // Each topic is subscribed once, so its first action drops its subscription.
  // The actions go too: they hold the handlers, which may hold this engine.
  void unsubscribeAll() {
    // Held while the actions run, so an action must not take mutex_ itself; they call only the bus
    // and mustSucceed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [topic, funcs] : closeFuncs_) {
      if (!funcs.empty()) funcs.front()();
    }
    closeFuncs_.clear();
  }

  void mustSucceed(const base::Status& status, const char* what, const Topic& topic) const {
    if (status.ok()) return;
    log_.Errorf("%s topic [%s] failed: %s", what, topic, status.message());
    std::abort();
  }

  std::mutex mutex_;  // guards closeFuncs_
  const std::unique_ptr<eventbus::Bus> bus_;
  const Testers testers_;
  std::map<Topic, std::vector<std::function<void()>>> closeFuncs_;
  const common::Logger log_;
};

}  // namespace

std::shared_ptr<SpeedEngine> NewRXSpeedEngine(const std::vector<std::shared_ptr<speedtest::SpeedTester>>& testers,
                                              const common::Logger& logger) {
  Testers byID;
  for (const auto& tester : testers) byID[tester->ID()] = tester;
  return std::make_shared<rxSpeedEngine>(std::move(byID), logger.Named("rxSpeedEngine"));
}

}  // namespace rx
