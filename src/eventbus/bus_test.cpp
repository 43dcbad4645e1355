/*
 * Tests the bus through its public interface, with handlers built from lambdas. Most tests record
 * deliveries as strings in the fixture and compare the whole list, so a missing, extra or
 * misdirected event shows up. The last two look at threading: which thread runs a handler, and
 * whether deliveries from several publishers can overlap.
 */
#include "eventbus/bus.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eventbus {
namespace {

class FuncHandler : public EventHandler {
 public:
  FuncHandler(std::string name, std::function<void(const Event&)> func)
      : name_(std::move(name)), func_(std::move(func)) {}
  void EventHandle(const Event& event) override { func_(event); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<void(const Event&)> func_;
};

// A bus whose handlers note "<handler>:<topic>:<data>" for every event.
class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventHandler> Recorder(const std::string& name) {
    // The cast throws std::bad_any_cast unless the data is exactly a std::string, so tests that
    // use a recorder publish std::string("1") and not a bare literal.
    return std::make_shared<FuncHandler>(name, [this, name](const Event& e) {
      got_.push_back(name + ":" + e.Topic + ":" + std::any_cast<std::string>(e.Data));
    });
  }

  std::unique_ptr<Bus> bus_ = NewEventBus();
  std::vector<std::string> got_;
};

TEST_F(BusTest, NamesAreUniquePerTopic) {
  ASSERT_TRUE(bus_->Subscribe("a", Recorder("x")).ok());
  EXPECT_EQ(bus_->Subscribe("a", Recorder("x")).message(), "conflict name");
  EXPECT_TRUE(bus_->Subscribe("b", Recorder("x")).ok());
  EXPECT_TRUE(bus_->Subscribe("a", Recorder("y")).ok());

  bus_->Publish("a", std::string("1"));
  // x comes before y because a topic's handlers sit in a map sorted by name; the Bus interface
  // itself promises no order.
  EXPECT_EQ(got_, (std::vector<std::string>{"x:a:1", "y:a:1"})) << "the refused handler got the event";
}

TEST_F(BusTest, UnSubscribeRemovesOnlyThatName) {
  ASSERT_TRUE(bus_->Subscribe("a", Recorder("x")).ok());
  ASSERT_TRUE(bus_->Subscribe("a", Recorder("y")).ok());

  EXPECT_EQ(bus_->UnSubscribe("never", *Recorder("x")).message(), "topic not exist");
  EXPECT_TRUE(bus_->UnSubscribe("a", *Recorder("nobody")).ok());
  EXPECT_TRUE(bus_->UnSubscribe("a", *Recorder("x")).ok());
  bus_->Publish("a", std::string("1"));
  EXPECT_EQ(got_, std::vector<std::string>{"y:a:1"});

  // An emptied topic stays known.
  EXPECT_TRUE(bus_->UnSubscribe("a", *Recorder("y")).ok());
  // Repeating the call still succeeds, because the empty bucket remains and removing an absent
  // name does nothing.
  EXPECT_TRUE(bus_->UnSubscribe("a", *Recorder("y")).ok());
  bus_->Publish("a", std::string("2"));
  EXPECT_EQ(got_, std::vector<std::string>{"y:a:1"});
}

TEST_F(BusTest, PublishingWithoutSubscribersDropsTheData) {
  // Publishing does not create the topic or keep the data for later subscribers.
  bus_->Publish("nobody", std::string("1"));
  ASSERT_TRUE(bus_->Subscribe("a", Recorder("x")).ok());
  bus_->Publish("b", std::string("2"));
  bus_->Publish("a", std::string("3"));
  EXPECT_EQ(got_, std::vector<std::string>{"x:a:3"});
}

TEST_F(BusTest, DeliversOnThePublishingThreadBeforeReturning) {
  std::thread::id handled_on;
  ASSERT_TRUE(bus_->Subscribe("a", std::make_shared<FuncHandler>("x", [&](const Event&) {
                handled_on = std::this_thread::get_id();
              })).ok());
  std::thread publisher([&] {
    bus_->Publish("a", 1);
    // Written and read on the publisher's thread, so handled_on needs no lock; the check also
    // requires that Publish has already run the handler.
    EXPECT_EQ(handled_on, std::this_thread::get_id());
  });
  publisher.join();
}

TEST_F(BusTest, HandlersNeverRunAtTheSameTime) {
  // Every handler notes its entry and exit; deliveries that overlapped
  // would leave two entries in a row.
  std::mutex mu;
  std::string trace;
  const auto note = [&](char c) {
    std::lock_guard<std::mutex> lock(mu);
    trace += c;
  };
  for (const std::string name : {"x", "y"}) {
    ASSERT_TRUE(bus_->Subscribe("a", std::make_shared<FuncHandler>(name, [&](const Event&) {
                  note('(');
                  // Yielding between the two marks gives other publishers a chance to get in
                  // between, so an overlap would be likelier to show.
                  std::this_thread::yield();
                  note(')');
                })).ok());
  }
  constexpr int kPublications = 2000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kPublications; ++i) bus_->Publish("a", i);
    });
  }
  for (std::thread& p : publishers) p.join();

  // 4 publishers with 2000 events each, 2 handlers and 2 marks per call give 32000 characters. The
  // publishers have been joined, so trace is read without the mutex.
  ASSERT_EQ(trace.size(), 4u * kPublications * 2 * 2);
  for (size_t i = 0; i < trace.size(); i += 2) {
    ASSERT_EQ(trace.substr(i, 2), "()") << "input: overlap at " << i;
  }
}

}  // namespace
}  // namespace eventbus
