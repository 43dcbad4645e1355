#include "evloop/loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"
#include "testing_util/refusal/refusal.h"
#include "testing_util/socket_pair.h"
#include "testing_util/wait.h"

namespace evloop {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `loop` and waits for it.
template <typename F>
auto On(Loop& loop, F task) {
  std::packaged_task<decltype(task())()> packaged(std::move(task));
  auto result = packaged.get_future();
  auto shared = std::make_shared<decltype(packaged)>(std::move(packaged));
  EXPECT_TRUE(loop.Post([shared] { (*shared)(); }));
  return result.get();
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start().ok()); }
  // The handles are the loop's: they go once it has stopped.
  void TearDown() override { loop_.Stop(); }
  Loop loop_;
  std::vector<Timer> timers_;  // the loop's
};

TEST_F(LoopTest, RunsPostedTasksInOrderOnItsThread) {
  std::vector<int> order;  // touched by the loop's thread only
  std::atomic<int> off_loop{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(loop_.Post([&, i] {
      if (!loop_.InLoop()) ++off_loop;
      order.push_back(i);
    }));
  }
  const std::vector<int> seen = On(loop_, [&] { return order; });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(off_loop, 0);
  EXPECT_FALSE(loop_.InLoop());
}

TEST_F(LoopTest, StopRunsWhatWasPostedThenLastAndRefusesLaterPosts) {
  std::vector<std::string> ran;
  std::promise<void> release;
  ASSERT_TRUE(loop_.Post([&] { release.get_future().wait(); }));
  ASSERT_TRUE(loop_.Post([&] { ran.push_back("posted"); }));
  std::thread stopper([&] { loop_.Stop([&] { ran.push_back("last"); }); });
  // Stop waits for the loop, which is still in the first task.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return !loop_.Post([] {}); }));
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "last"}));
  loop_.Stop([&] { ran.push_back("again"); });
  EXPECT_EQ(ran.size(), 2u);
}

TEST(LoopWithoutThreadTest, StopRunsThePostsInTheCaller) {
  Loop loop;
  std::vector<std::string> ran;
  ASSERT_TRUE(loop.Post([&] { ran.push_back("posted"); }));
  loop.Stop([&] { ran.push_back("last"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "last"}));
}

TEST_F(LoopTest, TimersRunInTheirOrderNotBeforeTheirTimeAndNotWhenCancelled) {
  struct Ran {
    int id;
    SteadyClock::time_point due;
    SteadyClock::time_point at;
  };
  std::vector<Ran> ran;
  std::atomic<bool> done{false};
  On(loop_, [&] {
    const auto now = SteadyClock::now();
    // Added out of order; the same time twice keeps the order of adding.
    const std::vector<std::pair<int, std::chrono::milliseconds>> timers = {
        {3, 30ms}, {1, 10ms}, {2, 20ms}, {4, 30ms}, {0, -5ms}};
    for (const auto& [id, in] : timers) {
      const auto due = now + in;
      timers_.push_back(loop_.At(due, [&, id, due] { ran.push_back({id, due, SteadyClock::now()}); }));
    }
    Timer cancelled = loop_.At(now + 15ms, [&] { ran.push_back({99, now, SteadyClock::now()}); });
    cancelled.reset();
    cancelled.reset();  // a second cancel does nothing
    timers_.push_back(loop_.At(now + 40ms, [&] { done = true; }));
    return 0;
  });
  ASSERT_TRUE(testing_util::WaitUntil([&] { return done.load(); }));
  const std::vector<Ran> seen = On(loop_, [&] { return ran; });
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].id, static_cast<int>(i));
    EXPECT_GE(seen[i].at, seen[i].due) << "timer " << seen[i].id;
  }
}

TEST_F(LoopTest, ATimerGoesWithItsHandle) {
  std::vector<std::string> ran;  // the loop's
  std::atomic<bool> done{false};
  On(loop_, [&] {
    const auto now = SteadyClock::now();
    const auto note = [&](const std::string& what) { return [&ran, what] { ran.push_back(what); }; };
    { Timer dropped = loop_.At(now, note("dropped")); }
    Timer from = loop_.At(now, note("moved"));
    {
      Timer to = std::move(from);
      EXPECT_FALSE(from.armed());
      EXPECT_TRUE(to.armed());
    }
    Timer kept = loop_.At(now, note("kept"));
    timers_.push_back(std::move(kept));
    Timer reassigned = loop_.At(now, note("replaced"));
    reassigned = loop_.At(now, note("replacement"));
    timers_.push_back(std::move(reassigned));
    // Due at the same time, so it runs after all the others.
    timers_.push_back(loop_.At(now, [&] { done = true; }));
    return 0;
  });
  ASSERT_TRUE(testing_util::WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(On(loop_, [&] { return ran; }), (std::vector<std::string>{"kept", "replacement"}));
  EXPECT_FALSE(On(loop_, [&] { return timers_[0].armed(); })) << "a timer that ran is armed no more";
}

// A ticker's task arms its next tick on its own handle, while the loop
// still runs the current one.
TEST_F(LoopTest, ATaskMayReArmItsOwnHandle) {
  std::vector<bool> armed;  // seen by each run of the task; the loop's
  std::atomic<int> runs{0};
  std::function<void()> tick = [&] {
    armed.push_back(timers_[0].armed());
    if (++runs < 3) timers_[0] = loop_.At(SteadyClock::now(), tick);
  };
  On(loop_, [&] {
    timers_.push_back(loop_.At(SteadyClock::now(), tick));
    return 0;
  });
  ASSERT_TRUE(testing_util::WaitUntil([&] { return runs == 3; }));
  EXPECT_EQ(On(loop_, [&] { return armed; }), std::vector<bool>(3, false));
  EXPECT_FALSE(On(loop_, [&] { return timers_[0].armed(); }));
}

// A loop whose clock the test moves.
class LoopOnAClockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_.Start().ok()); }
  void TearDown() override { loop_.Stop(); }
  // Keeps `timer`'s handle till the end. On the loop's thread.
  void Keep(Timer timer) { timers_.push_back(std::move(timer)); }
  testing_util::FakeClock clock_;
  Loop loop_{clock_};
  std::vector<Timer> timers_;  // the loop's
};

TEST_F(LoopOnAClockTest, ClockTimersWaitForTheClockAndSteadyTimersDoNot) {
  std::vector<int> ran;  // the loop's
  std::atomic<bool> steady{false};
  On(loop_, [&] {
    const auto now = clock_.Now();
    Keep(loop_.AtClock(now + 2s, [&] { ran.push_back(2); }));
    Keep(loop_.AtClock(now + 1s, [&] {
      ran.push_back(1);
      // Due at once: it must not wait for another jump.
      Keep(loop_.AtClock(clock_.Now(), [&] { ran.push_back(3); }));
    }));
    Timer cancelled = loop_.AtClock(now + 1s, [&] { ran.push_back(99); });
    cancelled.reset();
    Keep(loop_.At(SteadyClock::now(), [&] { steady = true; }));
    return 0;
  });
  const auto ranOnLoop = [&] { return On(loop_, [&] { return ran; }); };
  ASSERT_TRUE(testing_util::WaitUntil([&] { return steady.load(); }));
  clock_.Advance(999ms);
  // Two round trips: the loop has looked at its timers after the jump.
  ranOnLoop();
  EXPECT_TRUE(ranOnLoop().empty());
  clock_.Advance(1ms);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return ranOnLoop() == std::vector<int>{1, 3}; }));
  clock_.Advance(1s);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return ranOnLoop() == std::vector<int>{1, 3, 2}; }));
}

TEST_F(LoopTest, WatchedDescriptorsCallTheirHandlerUntilUnwatched) {
  testing_util::SocketPair pair = testing_util::NewSocketPair();
  std::atomic<int> calls{0};
  std::atomic<int> read{0};
  const int fd = pair.served->fd();
  ASSERT_TRUE(On(loop_, [&] {
                return loop_.Watch(fd, EPOLLIN, [&, fd](uint32_t events) {
                  ++calls;
                  char buf[16];
                  if ((events & EPOLLIN) != 0) read += static_cast<int>(recv(fd, buf, sizeof(buf), MSG_DONTWAIT));
                  // The handler may end its own watch.
                  if (read == 6) loop_.Unwatch(fd);
                });
              }).ok());
  ASSERT_TRUE(pair.peer->Write("abc", 3).status.ok());
  ASSERT_TRUE(testing_util::WaitUntil([&] { return read == 3; }));
  ASSERT_TRUE(pair.peer->Write("def", 3).status.ok());
  ASSERT_TRUE(testing_util::WaitUntil([&] { return read == 6; }));
  const int before = calls;
  ASSERT_TRUE(pair.peer->Write("ghi", 3).status.ok());
  // A round trip through the loop: it has seen the bytes by now.
  On(loop_, [] { return 0; });
  On(loop_, [] { return 0; });
  EXPECT_EQ(calls, before);
  EXPECT_EQ(read, 6);
}

// A handler may close another descriptor whose readiness waits in the same
// batch, and open a new one that gets its number. The readiness belonged to
// the closed descriptor: the new one's handler must not see it.
TEST_F(LoopTest, ReadinessOfAClosedDescriptorDoesNotReachTheNextOwnerOfItsNumber) {
  std::vector<base::Fd> ready;  // the loop's, as the members below
  base::Fd reborn;
  int closed = -1;
  int late_calls = 0;  // of the handler whose descriptor was closed
  std::atomic<int> reborn_calls{0};
  On(loop_, [&] {
    for (int i = 0; i < 2; ++i) ready.emplace_back(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    for (size_t i = 0; i < 2; ++i) {
      // Both are ready before the next wait, so it reports them together;
      // whichever handler runs first replaces the other.
      EXPECT_TRUE(loop_.Watch(ready[i].get(), EPOLLIN, [&, i](uint32_t) {
                        if (closed >= 0) {
                          ++late_calls;
                          return;
                        }
                        loop_.Unwatch(ready[i].get());
                        closed = ready[1 - i].get();
                        loop_.Unwatch(closed);
                        ready[1 - i] = base::Fd();
                        // The new one takes the number for certain, whatever
                        // other descriptors the process frees meanwhile.
                        reborn = base::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
                        if (reborn.get() != closed) reborn = base::Fd(dup3(reborn.get(), closed, O_CLOEXEC));
                        EXPECT_TRUE(loop_.Watch(reborn.get(), EPOLLIN, [&](uint32_t) {
                                          uint64_t count;
                                          (void)!read(reborn.get(), &count, sizeof(count));
                                          ++reborn_calls;
                                        }).ok());
                      }).ok());
    }
    return 0;
  });
  // The batch has been handled by the time a task posted after it runs.
  const auto [reused, late] =
      On(loop_, [&] { return std::make_pair(closed >= 0 && reborn.get() == closed, late_calls); });
  ASSERT_TRUE(reused) << "the new descriptor did not take the closed one's number; the case is not made";
  EXPECT_EQ(late, 0);
  EXPECT_EQ(reborn_calls, 0);
  // Its own readiness still reaches it.
  const uint64_t one = 1;
  ASSERT_EQ(On(loop_, [&] { return write(reborn.get(), &one, sizeof(one)); }), static_cast<ssize_t>(sizeof(one)));
  EXPECT_TRUE(testing_util::WaitUntil([&] { return reborn_calls == 1; }));
}

// A signal handled on the loop's thread ends its wait early; the loop waits again.
TEST_F(LoopTest, ASignalInterruptsTheWaitNotTheLoop) {
  struct sigaction handled {};
  struct sigaction before {};
  handled.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &handled, &before), 0);
  const pthread_t thread = On(loop_, [] { return pthread_self(); });
  std::atomic<bool> fired{false};
  ASSERT_TRUE(loop_.Post([&] { timers_.push_back(loop_.At(SteadyClock::now() + 100ms, [&] { fired = true; })); }));
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    pthread_kill(thread, SIGUSR1);
    return fired.load();
  }));
  // The loop took its last signal before it ran this task.
  EXPECT_EQ(On(loop_, [] { return 1; }), 1);
  sigaction(SIGUSR1, &before, nullptr);
}

// Kernels before 5.11 lack epoll_pwait2 (ENOSYS), and container policies
// may refuse it (EPERM). A child process refuses the calls `refused` with
// `error` before its first loop starts, then checks that a loop still runs
// what is posted to it and its timers, none before its time. It ends with
// status 0 when all holds, else 1 and the reason; it never hangs, not
// even on a loop that spins.
[[noreturn]] void CheckALoopWithout(const std::vector<std::string>& refused, int error) {
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    _exit(1);
  };
  if (const base::Status done = refusal::Refuse(refused, error); !done.ok()) fail(done.message());
  Loop loop;
  if (!loop.Start().ok()) fail("the loop did not start");
  std::promise<void> posted;
  if (!loop.Post([&] { posted.set_value(); }) || posted.get_future().wait_for(10s) != std::future_status::ready) {
    fail("the posted task did not run");
  }
  // Fractions of a millisecond, which a wait in whole milliseconds cannot
  // express: none may run before its time.
  const std::vector<std::chrono::microseconds> offsets = {300us, 1500us, 2700us, 10200us};
  std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>> ran;  // due, run; the loop's until it stops
  std::vector<Timer> timers;  // the loop's until it stops
  std::promise<void> last;
  loop.Post([&] {
    const auto now = SteadyClock::now();
    for (const auto offset : offsets) {
      timers.push_back(loop.At(now + offset, [&, due = now + offset] {
        ran.emplace_back(due, SteadyClock::now());
        if (ran.size() == offsets.size()) last.set_value();
      }));
    }
  });
  if (last.get_future().wait_for(10s) != std::future_status::ready) fail("the timers did not run");
  loop.Stop();
  for (size_t i = 0; i < ran.size(); ++i) {
    if (ran[i].second < ran[i].first || (i > 0 && ran[i].first < ran[i - 1].first)) {
      fail("timer " + std::to_string(i) + " ran before its time or out of order");
    }
  }
  _exit(0);
}

TEST(LoopWaitDeathTest, WithoutEpollPwait2PostsAndTimersRunOnTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which has not looked for the call yet
  for (const int error : {ENOSYS, EPERM}) {
    EXPECT_EXIT(CheckALoopWithout({"epoll_pwait2"}, error), ::testing::ExitedWithCode(0), "")
        << "input: " << strerrorname_np(error);
  }
}

// Any other failure of the wait is a fault the loop cannot get past: the
// program ends, naming it, instead of spinning.
TEST(LoopWaitDeathTest, AWaitThatFailsEndsTheProgramWithItsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CheckALoopWithout({"epoll_pwait2", "epoll_wait", "epoll_pwait"}, EPERM),
               "epoll_wait: Operation not permitted");
}

TEST(LoopsTest, HandsOutItsLoopsInTurn) {
  Loops loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::vector<Loop*> got;
  for (int i = 0; i < 6; ++i) got.push_back(&loops.Next());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i], &loops[i]);
    EXPECT_EQ(got[i + 3], &loops[i]);
  }
  EXPECT_EQ(Loops(0).size(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace evloop
