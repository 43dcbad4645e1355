#include "evloop/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>

namespace evloop {
namespace {

constexpr int kMaxEvents = 256;
constexpr uint64_t kWakeKey = 0;

base::Status Errno(const char* op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

void Signal(int eventfd) {
  const uint64_t one = 1;
  (void)!write(eventfd, &one, sizeof(one));
}

void Drain(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof(count));
}

// Whether epoll_pwait2 works, asked once per process of `empty`, an epoll
// set that nothing can be ready in yet. Kernels before 5.11 lack it
// (ENOSYS), and container policies may refuse it (EPERM).
bool FineWaitWorks(int empty) {
  static const bool works = [empty] {
    epoll_event event;
    const timespec now{};
    return epoll_pwait2(empty, &event, 1, &now, nullptr) >= 0;
  }();
  return works;
}

// Nothing on the loop could ever run again: it would spin on the failing wait.
[[noreturn]] void WaitFailed(const char* call) {
  std::fprintf(stderr, "event loop: %s: %s\n", call, std::strerror(errno));
  std::abort();
}

}  // namespace

Loop::Loop(base::Clock& clock) : clock_(clock) { clock_.Listen(this); }

Loop::~Loop() {
  clock_.Unlisten(this);
  Stop();
}

base::Status Loop::Start() {
  epoll_ = base::Fd(epoll_create1(EPOLL_CLOEXEC));
  if (epoll_.get() < 0) return Errno("epoll_create1");
  fine_wait_ = FineWaitWorks(epoll_.get());
  wake_ = base::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) return Errno("eventfd");
  epoll_event event{.events = EPOLLIN, .data = {.u64 = kWakeKey}};
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return Errno("epoll_ctl");
  // Tasks posted before the start wait for this wake-up.
  Signal(wake_.get());
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start an event loop: %s", e.what());
  }
  return {};
}

bool Loop::Post(Task task) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // A queue that was not empty has a wake-up on its way already.
  if (first && wake_.get() >= 0) Signal(wake_.get());
  return true;
}

void Loop::Stop(const Task& last) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    last_ = last;
  }
  if (!thread_.joinable()) {
    RunPosted();
    if (last_) last_();
    return;
  }
  Signal(wake_.get());
  thread_.join();
}

void Loop::Call(const Task& task) {
  if (InLoop() || !thread_.joinable()) {
    task();
    return;
  }
  std::promise<void> ran;
  if (Post([&task, &ran] {
        task();
        ran.set_value();
      })) {
    ran.get_future().wait();
  } else {
    task();  // the loop has stopped
  }
}

base::Status Loop::Watch(int fd, uint32_t events, OnReady on_ready) {
  const uint64_t key = ++last_key_;
  epoll_event event{.events = events, .data = {.u64 = key}};
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Errno("epoll_ctl");
  keys_[fd] = key;
  watched_[key] = std::make_shared<OnReady>(std::move(on_ready));
  return {};
}

base::Status Loop::Rewatch(int fd, uint32_t events) {
  // A descriptor not watched is not in the set either: the system refuses it.
  const auto key = keys_.find(fd);
  epoll_event event{.events = events, .data = {.u64 = key == keys_.end() ? kWakeKey : key->second}};
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) return Errno("epoll_ctl");
  return {};
}

void Loop::Unwatch(int fd) {
  const auto key = keys_.find(fd);
  if (key == keys_.end()) return;
  watched_.erase(key->second);
  keys_.erase(key);
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this == &other) return *this;
  reset();
  loop_ = std::exchange(other.loop_, nullptr);
  at_ = other.at_;
  id_ = other.id_;
  on_clock_ = other.on_clock_;
  return *this;
}

bool Timer::armed() const { return loop_ != nullptr && loop_->TimersOf(*this).contains({at_, id_}); }

void Timer::reset() {
  // Ids are never reused: a timer that ran is found no more.
  if (loop_ != nullptr) loop_->TimersOf(*this).erase({at_, id_});
  loop_ = nullptr;
}

Timer Loop::At(SteadyClock::time_point at, Task task) {
  const uint64_t id = ++next_timer_;
  timers_.emplace(std::make_pair(at, id), std::move(task));
  return Timer(*this, at, id, false);
}

Timer Loop::AtClock(base::Clock::TimePoint at, Task task) {
  // The real clock's time is SteadyClock's (see base::RealClock): its
  // timers are those of At.
  if (&clock_ == &base::RealClock()) return At(at, std::move(task));
  const uint64_t id = ++next_timer_;
  clock_timers_.emplace(std::make_pair(at, id), std::move(task));
  return Timer(*this, at, id, true);
}

void Loop::Jumped() {
  // An empty task is enough: the loop looks at its timers after each wake-up.
  Post([] {});
}

void Loop::Run() {
  std::array<epoll_event, kMaxEvents> events;
  while (true) {
    RunDueTimers();
    const int n = Wait(events);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        woken = true;
      } else if (const auto it = watched_.find(key); it != watched_.end()) {  // else a handler before ended it
        // The handler may unwatch its own descriptor: keep it alive meanwhile.
        const std::shared_ptr<OnReady> on_ready = it->second;
        (*on_ready)(events[i].events);
      }
    }
    if (woken && !RunPosted()) break;
  }
  if (last_) last_();
}

int Loop::Wait(std::span<epoll_event> events) {
  const int max = static_cast<int>(events.size());
  const bool timed = !timers_.empty();  // else wait for the descriptors alone
  const auto left = timed ? std::max(timers_.begin()->first.first - SteadyClock::now(), SteadyClock::duration::zero())
                          : SteadyClock::duration{};
  int n;
  if (fine_wait_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout = {.tv_sec = seconds.count(),
                              .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
    n = epoll_pwait2(epoll_.get(), events.data(), max, timed ? &timeout : nullptr, nullptr);
    if (n < 0 && errno != EINTR) WaitFailed("epoll_pwait2");
  } else {
    // Rounded up: rounded down, the wait would end before the timer is due
    // and the loop would spin until it is. A timer far off may wake the
    // loop early; it then waits again.
    const auto millis = std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                          std::numeric_limits<int>::max());
    n = epoll_wait(epoll_.get(), events.data(), max, timed ? static_cast<int>(millis) : -1);
    if (n < 0 && errno != EINTR) WaitFailed("epoll_wait");
  }
  // After a signal the loop looks at its timers and waits again.
  return std::max(n, 0);
}

bool Loop::RunPosted() {
  // Reset the wake-up before taking the queue, so a task posted after the
  // swap signals again.
  if (wake_.get() >= 0) Drain(wake_.get());
  std::vector<Task> tasks;
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(posted_);
    stopping = stopping_;
  }
  for (Task& task : tasks) task();
  return !stopping;
}

void Loop::RunDueTimers() {
  RunDue(timers_, SteadyClock::now());
  if (!clock_timers_.empty()) RunDue(clock_timers_, clock_.Now());
}

void Loop::RunDue(Timers& timers, SteadyClock::time_point now) {
  while (!timers.empty() && timers.begin()->first.first <= now) {
    // Out of the map before it runs: the task may re-arm or drop its own
    // handle, and the handle then finds nothing to cancel.
    Task task = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    task();
  }
}

Loops::Loops(size_t count, base::Clock& clock) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>(clock));
}

Loops::~Loops() { Stop(); }

base::Status Loops::Start() {
  for (const auto& loop : loops_) {
    if (base::Status started = loop->Start(); !started.ok()) {
      Stop();
      return started;
    }
  }
  return {};
}

Loop& Loops::Next() { return *loops_[next_++ % loops_.size()]; }

void Loops::Stop() {
  for (const auto& loop : loops_) loop->Stop();
}

}  // namespace evloop
