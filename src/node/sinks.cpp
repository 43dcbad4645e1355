#include "node/sinks.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "node/frame_sink.h"
#include "node/io_limits.h"

namespace node {
namespace {

constexpr int kMaxEvents = 64;
// A socket wakes its loop once this much has arrived (or at its end), not
// for every frame: a few frames per wake-up for a paced connection, with
// the kernel growing the receive buffer to match. Smaller trickles are
// read at the loop's next sweep.
constexpr int kWakeBytes = 128 << 10;

// How often a loop reads what trickled in and looks for idle connections:
// a connection is closed between one and about one and an eighth idle
// times after its last byte.
std::chrono::milliseconds SweepEvery(std::chrono::milliseconds idle_timeout) {
  return std::clamp(idle_timeout / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

base::Status Errno(const char* op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

}  // namespace

// One thread, one epoll set. Connections arrive through `pending_`, so
// that everything else the loop keeps is touched by its thread alone.
class Sinks::Loop {
 public:
  explicit Loop(Sinks& owner) : owner_(owner), buffer_(std::make_unique_for_overwrite<char[]>(kReadBuffer)) {}
  ~Loop() { Stop(); }

  base::Status Start();
  base::Status Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log);
  void Stop();

 private:
  using Arrival = std::pair<std::unique_ptr<netutil::SocketConn>, common::Logger>;
  struct Sink {
    std::unique_ptr<netutil::SocketConn> conn;
    common::Logger log;
    FrameSink frames;
    uint64_t bytes = 0;
    base::Clock::TimePoint last_byte;
  };

  void Run();
  // Moves the pending connections into the epoll set; false once stopping.
  bool TakePending();
  // One read; the connection's end, or OK while it goes on.
  base::Status Read(Sink& sink);
  // Logs the end of a connection and closes it.
  void End(int fd, const std::string& why);
  void Forget();  // tells the owner that a connection ended
  // Reads what arrived below the wake-up mark; ends idle connections.
  void Sweep();

  Sinks& owner_;
  const std::unique_ptr<char[]> buffer_;  // shared by every connection of the loop
  base::Fd epoll_;
  base::Fd wake_;  // an eventfd: new connections or stop
  std::mutex mu_;
  std::vector<Arrival> pending_;
  bool stopping_ = false;
  std::unordered_map<int, Sink> sinks_;  // by descriptor
  std::thread thread_;
};

base::Status Sinks::Loop::Start() {
  epoll_ = base::Fd(epoll_create1(EPOLL_CLOEXEC));
  if (epoll_.get() < 0) return Errno("epoll_create1");
  wake_ = base::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) return Errno("eventfd");
  epoll_event event{.events = EPOLLIN, .data = {.fd = wake_.get()}};
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return Errno("epoll_ctl");
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start a sink loop: %s", e.what());
  }
  return {};
}

base::Status Sinks::Loop::Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return base::Errorf("node is stopping");
    pending_.emplace_back(std::move(conn), std::move(log));
  }
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  return {};
}

void Sinks::Loop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

void Sinks::Loop::Run() {
  base::Clock& clock = owner_.clock_;
  const auto sweep = SweepEvery(owner_.idle_timeout_);
  auto next_sweep = clock.Now() + sweep;
  std::array<epoll_event, kMaxEvents> events;
  while (true) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - clock.Now()).count();
    const int n = epoll_wait(epoll_.get(), events.data(), kMaxEvents, static_cast<int>(std::max<int64_t>(wait, 0)));
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        woken = true;
        continue;
      }
      const auto it = sinks_.find(fd);
      if (it == sinks_.end()) continue;
      const base::Status end = Read(it->second);
      if (!end.ok()) End(fd, end.message());
    }
    if (woken && !TakePending()) break;
    if (clock.Now() >= next_sweep) {
      Sweep();
      next_sweep = clock.Now() + sweep;
    }
  }
  while (!sinks_.empty()) End(sinks_.begin()->first, netutil::ClosedError().message());
}

bool Sinks::Loop::TakePending() {
  uint64_t count;
  (void)!read(wake_.get(), &count, sizeof(count));
  std::vector<Arrival> arrived;
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    arrived.swap(pending_);
    stopping = stopping_;
  }
  for (auto& [conn, log] : arrived) {
    const int fd = conn->fd();
    try {
      sinks_.emplace(fd, Sink{std::move(conn), log, {}, 0, owner_.clock_.Now()});
    } catch (const std::bad_alloc& e) {
      // Short of memory, only this connection fails.
      log.Warnw("connection fail", {{"error", e.what()}});
      Forget();
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kWakeBytes, sizeof(kWakeBytes));
    epoll_event event{.events = EPOLLIN, .data = {.fd = fd}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) End(fd, Errno("epoll_ctl").message());
  }
  return !stopping;
}

base::Status Sinks::Loop::Read(Sink& sink) {
  ssize_t n;
  do {
    n = recv(sink.conn->fd(), buffer_.get(), kReadBuffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? base::Status() : Errno("read");
  if (n == 0) return netutil::Eof();
  sink.bytes += static_cast<uint64_t>(n);
  sink.last_byte = owner_.clock_.Now();
  const base::Status fed = sink.frames.Feed(buffer_.get(), static_cast<size_t>(n));
  if (!fed.ok()) sink.log.Warnw("frame refused, closing the connection", {{"error", fed.message()}});
  return fed;
}

void Sinks::Loop::End(int fd, const std::string& why) {
  const auto it = sinks_.find(fd);
  Sink& sink = it->second;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  sink.log.Debugw("connection closed", {{"bytes", sink.bytes}, {"frames", sink.frames.frames()}, {"end", why}});
  sinks_.erase(it);  // closes the descriptor
  Forget();
}

void Sinks::Loop::Forget() {
  --owner_.live_;
  owner_.on_end_();
}

void Sinks::Loop::Sweep() {
  const auto idle_since = owner_.clock_.Now() - owner_.idle_timeout_;
  std::vector<std::pair<int, std::string>> ended;
  for (auto& [fd, sink] : sinks_) {
    base::Status end = Read(sink);
    if (end.ok() && sink.last_byte <= idle_since) end = base::Status::Error("idle time out");
    if (!end.ok()) ended.emplace_back(fd, end.message());
  }
  for (const auto& [fd, why] : ended) End(fd, why);
}

Sinks::Sinks(size_t loops, std::chrono::milliseconds idle_timeout, OnEnd on_end, base::Clock& clock)
    : idle_timeout_(idle_timeout), on_end_(std::move(on_end)), clock_(clock) {
  for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

Sinks::~Sinks() { Stop(); }

base::Status Sinks::Start() {
  for (const auto& loop : loops_) {
    if (base::Status started = loop->Start(); !started.ok()) {
      Stop();
      return started;
    }
  }
  return {};
}

base::Status Sinks::Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log) {
  ++live_;
  base::Status added;
  try {
    added = loops_[next_++ % loops_.size()]->Add(std::move(conn), std::move(log));
  } catch (const std::bad_alloc&) {
    added = base::Errorf("out of memory");
  }
  if (!added.ok()) --live_;
  return added;
}

void Sinks::Stop() {
  for (const auto& loop : loops_) loop->Stop();
}

}  // namespace node
