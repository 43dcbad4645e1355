/*
 * Keeps the handlers of each topic in a map by name and passes a published event to them in turn.
 * One mutex covers subscribing, unsubscribing and the whole delivery, so handlers never overlap,
 * and a handler that calls back into the same bus would lock that mutex a second time.
 */
#include "eventbus/bus.h"

#include <map>
#include <mutex>
#include <utility>

namespace eventbus {
namespace {

// The subscribers of one topic by name.
class bucket {
 public:
  base::Status add(std::shared_ptr<EventHandler> handler) {
    // try_emplace leaves an existing entry untouched, so on a conflict the first handler stays
    // subscribed. The handler must not be null.
    const auto [it, added] = handlers_.try_emplace(handler->Name(), handler);
    if (!added) return base::Errorf("conflict name");
    return {};
  }

  void remove(const std::string& name) { handlers_.erase(name); }

  void deliver(const Event& event) const {
    for (const auto& [name, handler] : handlers_) handler->EventHandle(event);
  }

 private:
  std::map<std::string, std::shared_ptr<EventHandler>> handlers_;
};

// Topics keep their bucket once created, even when it empties.
class bus : public Bus {
 public:
  void Publish(const std::string& topic, std::any data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return;
    it->second.deliver(Event{std::move(data), topic});
  }

  base::Status Subscribe(const std::string& topic, std::shared_ptr<EventHandler> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_[topic].add(std::move(handler));
  }

  base::Status UnSubscribe(const std::string& topic, const EventHandler& handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up with find, as operator[] would create the topic and hide the error.
    const auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return base::Errorf("topic not exist");
    it->second.remove(handler.Name());
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, bucket> subscribers_;
};

}  // namespace

std::unique_ptr<Bus> NewEventBus() { return std::make_unique<bus>(); }

}  // namespace eventbus
