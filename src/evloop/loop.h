// An event loop: one thread that waits on an epoll set and runs what
// became ready, the timers that fell due and the tasks other threads
// posted. State machines that live on a loop are touched by its thread
// alone, so they need no locks, and thousands of them cost one thread.
// Timers run on the steady clock (At) or on the loop's own clock (AtClock,
// a seam that tests move by hand). Post, Stop and InLoop are safe from any thread;
// everything else only from the loop's own thread (or before Start).
// A timer belongs to the Timer handle that At or AtClock returns: dropping
// or reassigning the handle cancels it, so an owner that goes leaves no
// task behind. A handle keeps the loop's rule (its loop's thread, or
// before Start, or after Stop) and must not outlive its loop. A timer's
// task may re-arm, reassign or drop its own handle: the loop takes the
// timer out before it runs the task.
// Readiness reaches the handler of the watch it was reported for, never a
// later watch of the same descriptor number: a handler may close another
// watched descriptor, and a new one may take its number, while that
// descriptor's readiness still waits in the same batch of events.
// The loop waits with epoll_pwait2 where the kernel has it (Linux 5.11)
// and allows it, else with epoll_wait in whole milliseconds, rounded up so
// that it never wakes before a timer is due. A wait that fails otherwise
// than by a signal ends the program with its error: the loop could only spin.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/status.h"

namespace evloop {

// The clock of At's timers; base::Clock is the process's time seam, which
// AtClock's timers follow.
using SteadyClock = std::chrono::steady_clock;

class Loop;

// A timer of a loop, owned by this handle; move-only. A default one names
// no timer.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept { *this = std::move(other); }
  // Cancels the timer this named.
  Timer& operator=(Timer&& other) noexcept;
  ~Timer() { reset(); }

  // The timer is still to run: not yet run (nor running), nor cancelled.
  bool armed() const;
  explicit operator bool() const { return armed(); }
  // Cancels the timer, if it is still to run; names none after.
  void reset();

 private:
  friend class Loop;
  Timer(Loop& loop, SteadyClock::time_point at, uint64_t id, bool on_clock)
      : loop_(&loop), at_(at), id_(id), on_clock_(on_clock) {}

  Loop* loop_ = nullptr;
  SteadyClock::time_point at_{};
  uint64_t id_ = 0;
  bool on_clock_ = false;  // a timer of AtClock on a clock other than the steady one
};

class Loop final : private base::Clock::Listener {
 public:
  using Task = std::function<void()>;
  // Gets the epoll events (EPOLLIN, EPOLLOUT, EPOLLERR, ...) of its descriptor.
  using OnReady = std::function<void(uint32_t events)>;

  // `clock` must outlive the loop.
  explicit Loop(base::Clock& clock = base::RealClock());
  ~Loop();  // Stop
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Opens the epoll set and starts the thread; fails when the system refuses either.
  base::Status Start();

  // Runs `task` on the loop's thread soon, after the tasks posted before it.
  // Refused (false, the task dropped unrun) once Stop has begun.
  bool Post(Task task);

  // Refuses later posts, runs the tasks already posted, then `last`, on the
  // loop's thread, and joins it; without a thread (never started) they run
  // in the caller's. Later calls do nothing. REQUIRES: not on the loop's thread.
  void Stop(const Task& last = {});

  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `task` on the loop's thread and waits for it to end. It runs in
  // the caller's thread instead when that is the loop's own, or when the
  // loop never started or has stopped: then the caller may touch what
  // lives on the loop. REQUIRES: no Stop runs meanwhile.
  void Call(const Task& task);

  // Calls `on_ready` whenever `fd` is ready for `events` (level-triggered)
  // until Unwatch; the caller keeps the descriptor open meanwhile.
  base::Status Watch(int fd, uint32_t events, OnReady on_ready);
  base::Status Rewatch(int fd, uint32_t events);
  void Unwatch(int fd);

  // Runs `task` once at `at` (at once when it has passed) unless the
  // handle cancels it first.
  [[nodiscard]] Timer At(SteadyClock::time_point at, Task task);
  // The same at a time of the loop's clock.
  [[nodiscard]] Timer AtClock(base::Clock::TimePoint at, Task task);

 private:
  friend class Timer;

  void Run();
  // Runs the posted tasks; false once Stop has begun.
  bool RunPosted();
  void RunDueTimers();
  // A jump of the loop's clock may have made a timer due.
  void Jumped() override;
  // Waits for ready descriptors until the earliest timer of At; 0 events
  // when a signal ended the wait. A timeout instead of a timer descriptor:
  // a wake-up for a timer costs one system call, not three (wait, read the
  // descriptor, set it for the next).
  int Wait(std::span<epoll_event> events);

  using Timers = std::map<std::pair<SteadyClock::time_point, uint64_t>, Task>;
  // Runs the timers due at `now`, the earliest first.
  static void RunDue(Timers& timers, SteadyClock::time_point now);
  // Where `timer` waits while it is armed.
  Timers& TimersOf(const Timer& timer) { return timer.on_clock_ ? clock_timers_ : timers_; }

  base::Clock& clock_;
  base::Fd epoll_;
  bool fine_wait_ = false;  // epoll_pwait2 works
  base::Fd wake_;  // an eventfd: posted tasks or stop
  // Each watch has a key of its own, which its events carry instead of the
  // descriptor's number; the wake-up's key is 0.
  std::unordered_map<uint64_t, std::shared_ptr<OnReady>> watched_;
  std::unordered_map<int, uint64_t> keys_;  // of the watched descriptors
  uint64_t last_key_ = 0;
  Timers timers_;
  Timers clock_timers_;  // of AtClock, unless the loop's clock is the steady one
  uint64_t next_timer_ = 0;

  std::mutex mu_;  // guards the members below
  std::vector<Task> posted_;
  bool stopping_ = false;
  Task last_;

  std::thread thread_;
};

// A few loops that share the connections of their owner, handed out in
// turn. Thread-safe.
class Loops {
 public:
  // `count` loops, at least one; 0 means one per core. They run timers
  // of AtClock on `clock`, which must outlive them.
  explicit Loops(size_t count, base::Clock& clock = base::RealClock());
  ~Loops();  // Stop

  base::Status Start();
  // The loop for the next connection, in turn.
  Loop& Next();
  size_t size() const { return loops_.size(); }
  Loop& operator[](size_t i) { return *loops_[i]; }
  // Stops every loop (those already stopped are left as they are).
  void Stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace evloop
