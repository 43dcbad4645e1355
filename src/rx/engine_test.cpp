/*
 * Drives the engine with testers whose connections are refused, so that they run without a
 * download until the fixture's stop signal is closed. Visitors that only note their calls show
 * when the engine stops them. Runs that depend on visitors stopping go through std::async, which
 * lets a test wait for the end with a limit.
 */
#include "rx/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "rx/watch_test_support.h"

namespace rx {
namespace {

using namespace std::chrono_literals;

// Notes "run <name>" and "stop <name>" in a shared trace; Run works until Stop.
class TraceVisitor : public SpeedVisitor {
 public:
  TraceVisitor(std::string name, std::vector<std::string>& trace, std::mutex& mu)
      : name_(std::move(name)), trace_(trace), mu_(mu) {}

  void Run() override {
    note("run");
    // With no testers the engine may call Stop before this thread has got here, so "stop a" can
    // precede "run a" in the trace.
    stop_.Wait();
  }
  void Stop() override {
    note("stop");
    stop_.Close();
  }

 private:
  // The lock is needed because the visitors' threads and the engine's running thread write to the
  // same trace.
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    trace_.push_back(what + " " + name_);
  }

  const std::string name_;
  std::vector<std::string>& trace_;
  std::mutex& mu_;
  base::StopSignal stop_;
};

class EngineTest : public WatchTest {
 protected:
  std::vector<std::shared_ptr<SpeedVisitor>> Visitors() {
    return {std::make_shared<TraceVisitor>("a", trace_, mu_), std::make_shared<TraceVisitor>("b", trace_, mu_)};
  }

  // Leaves out the "run" notes, whose order depends on thread scheduling. The "stop" notes all
  // come from the thread inside the engine's Run, so their order is fixed.
  std::vector<std::string> Stops() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> stops;
    for (const std::string& t : trace_) {
      if (t.starts_with("stop")) stops.push_back(t);
    }
    return stops;
  }

  std::mutex mu_;
  std::vector<std::string> trace_;
  const fakedispatch::ClosedPort refusing_;
  // Must be declared after refusing_, as members are initialised in that order.
  const std::string nowhere_ = refusing_.Address();
};

TEST_F(EngineTest, TestersWithTheSameIDKeepTheLaterOne) {
  const auto earlier = NewLine({ConnTo(nowhere_)}, 8);
  const auto later = NewLine({ConnTo(nowhere_)}, 8);
  // The test means nothing unless the IDs clash, so this is checked before the engine is built.
  ASSERT_EQ(earlier->ID(), later->ID()) << "same stat NIC, same second";
  const auto engine = NewRXSpeedEngine({earlier, later}, log_.logger());
  ASSERT_EQ(engine->GetTesters().size(), 1u);
  EXPECT_EQ(engine->GetTesters().at(later->ID()), later);

  // Closed beforehand, so the tester ends by itself and Run can be called on the test's own
  // thread.
  stop_->Close();
  engine->Run({});
  EXPECT_GT(later->Stats().at(0).EndAtTs, 0) << "the later tester ran";
  EXPECT_EQ(earlier->Stats().at(0).StartAtTs, 0) << "the earlier tester ran";
}

TEST_F(EngineTest, WithoutTestersRunStopsTheVisitorsAtOnce) {
  const auto engine = NewRXSpeedEngine({}, log_.logger());
  auto run = std::async(std::launch::async, [&] { engine->Run(Visitors()); });
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Stops(), (std::vector<std::string>{"stop a", "stop b"}));
  EXPECT_TRUE(log_.Has("debug", "testing end to stop all SpeedVisitor..."));
}

TEST_F(EngineTest, RunEndsWithItsTestersAndThenStopsTheVisitorsInOrder) {
  const auto line = NewLine({ConnTo(nowhere_), ConnTo(nowhere_)}, 8);
  const auto engine = NewRXSpeedEngine({line}, log_.logger());
  auto run = std::async(std::launch::async, [&] { engine->Run(Visitors()); });
  // Waits until the tester has started; before that, an empty list of stops would prove nothing.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return line->Stats().at(0).StartAtTs > 0; }));
  EXPECT_TRUE(Stops().empty());

  stop_->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Stops(), (std::vector<std::string>{"stop a", "stop b"}));
  for (const speedtest::SpeedStat& stat : line->Stats()) EXPECT_GT(stat.EndAtTs, 0) << "input: " << stat.ID;
}

TEST_F(EngineTest, SubscriptionDeliversOnThePublisherThreadUntilRunEnds) {
  const auto engine = NewRXSpeedEngine({}, log_.logger());
  // Needs no lock: the publisher thread is joined before the test reads the list.
  std::vector<std::pair<int, std::thread::id>> got;
  engine->Subscribe(kConnManagerTopic, "", [&](const std::any& data) {
    got.emplace_back(std::any_cast<int>(data), std::this_thread::get_id());
  });

  engine->Publish(kConnManagerTopic, 1);
  engine->Publish("other topic", 2);
  std::thread publisher([&] { engine->Publish(kConnManagerTopic, 3); });
  // Read before the join, since a joined thread reports the empty ID.
  const std::thread::id publisher_id = publisher.get_id();
  publisher.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(1, std::this_thread::get_id()));
  EXPECT_EQ(got[1], std::make_pair(3, publisher_id));

  engine->Run({});
  engine->Publish(kConnManagerTopic, 4);
  EXPECT_EQ(got.size(), 2u) << "delivered after Run";
}

// The connection manager's handler holds the engine that holds the handler.
TEST_F(EngineTest, RunReleasesAHandlerThatHoldsTheEngine) {
  std::shared_ptr<SpeedEngine> engine = NewRXSpeedEngine({}, log_.logger());
  // Watches the engine without owning it. The bus and the undo action both lead to the handler,
  // which owns the engine; unless Run breaks both paths, the engine would outlive the reset below.
  const std::weak_ptr<SpeedEngine> watched = engine;
  engine->Subscribe(kConnManagerTopic, "", [engine](const std::any&) {});
  engine->Run({});
  engine.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace rx
