// An in-process publish/subscribe bus: handlers subscribe to a topic under
// a name unique within it, and a publication is handed to every handler of
// its topic on the publishing thread. Thread-safe; the bus lock is held for
// the whole delivery, so a handler must not publish, subscribe or
// unsubscribe on the bus that is delivering to it.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "base/status.h"

namespace eventbus {

struct Event {
  std::any Data;
  std::string Topic;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void EventHandle(const Event& event) = 0;
  // Identifies the subscriber within a topic.
  virtual std::string Name() const = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Delivers `data` to every handler of `topic`, one after another in no
  // defined order, and returns when all have returned. Data for a topic
  // nobody ever subscribed to is dropped.
  virtual void Publish(const std::string& topic, std::any data) = 0;
  // Fails with "conflict name" when the topic already has a handler of the
  // same name.
  virtual base::Status Subscribe(const std::string& topic, std::shared_ptr<EventHandler> handler) = 0;
  // Removes the handler's name from the topic (an unknown name is ignored);
  // fails with "topic not exist" for a topic nobody ever subscribed to.
  virtual base::Status UnSubscribe(const std::string& topic, const EventHandler& handler) = 0;
};

std::unique_ptr<Bus> NewEventBus();

}  // namespace eventbus
