#include "node/sinks.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/frame_sink.h"
#include "node/io_limits.h"

namespace node {
namespace {

// A socket wakes its loop once this much has arrived (or at its end), not
// for every frame: a few frames per wake-up for a paced connection, with
// the kernel growing the receive buffer to match. Smaller trickles are
// read at the loop's next sweep.
constexpr int kWakeBytes = 128 << 10;

base::Status Errno(const char* op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

}  // namespace

// Everything a shard keeps is touched by its loop's thread alone:
// connections reach it as posted tasks.
class Sinks::Shard {
 public:
  Shard(evloop::Loop& loop, Sinks& owner)
      : owner_(owner), loop_(loop), buffer_(std::make_unique_for_overwrite<char[]>(kReadBuffer)) {}

  void Take(std::unique_ptr<netutil::SocketConn> conn, const common::Logger& log);
  // Reads what arrived below the wake-up mark and ends idle connections,
  // then comes again after a while.
  void Sweep();
  void EndAll();

 private:
  struct Sink {
    std::unique_ptr<netutil::SocketConn> conn;
    common::Logger log;
    FrameSink frames;
    uint64_t bytes = 0;
    base::Clock::TimePoint last_byte;
  };

  void OnReadable(int fd);
  // One read; the connection's end, or OK while it goes on.
  base::Status Read(Sink& sink);
  // Logs the end of a connection and closes it.
  void End(int fd, const std::string& why);
  void Forget();  // tells the owner that a connection ended

  Sinks& owner_;
  evloop::Loop& loop_;
  const std::unique_ptr<char[]> buffer_;  // shared by every connection of the loop
  std::unordered_map<int, Sink> sinks_;   // by descriptor
  evloop::Timer sweep_;  // the next Sweep
};

void Sinks::Shard::Take(std::unique_ptr<netutil::SocketConn> conn, const common::Logger& log) {
  const int fd = conn->fd();
  try {
    sinks_.emplace(fd, Sink{std::move(conn), log, {}, 0, owner_.clock_.Now()});
  } catch (const std::bad_alloc& e) {
    // Short of memory, only this connection fails.
    log.Warnw("connection fail", {{"error", e.what()}});
    Forget();
    return;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kWakeBytes, sizeof(kWakeBytes));
  const base::Status watched = loop_.Watch(fd, EPOLLIN, [this, fd](uint32_t) { OnReadable(fd); });
  if (!watched.ok()) End(fd, watched.message());
}

void Sinks::Shard::OnReadable(int fd) {
  const auto it = sinks_.find(fd);
  if (it == sinks_.end()) return;
  const base::Status end = Read(it->second);
  if (!end.ok()) End(fd, end.message());
}

base::Status Sinks::Shard::Read(Sink& sink) {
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

void Sinks::Shard::End(int fd, const std::string& why) {
  const auto it = sinks_.find(fd);
  Sink& sink = it->second;
  loop_.Unwatch(fd);
  sink.log.Debugw("connection closed", {{"bytes", sink.bytes}, {"frames", sink.frames.frames()}, {"end", why}});
  // Its place is free before its descriptor closes: a client that sees it
  // closed may connect again at once.
  Forget();
  sinks_.erase(it);  // closes the descriptor
}

void Sinks::Shard::Forget() {
  --owner_.live_;
  owner_.on_end_();
}

void Sinks::Shard::Sweep() {
  const auto idle_since = owner_.clock_.Now() - owner_.idle_timeout_;
  std::vector<std::pair<int, std::string>> ended;
  for (auto& [fd, sink] : sinks_) {
    base::Status end = Read(sink);
    if (end.ok() && sink.last_byte <= idle_since) end = base::Status::Error("idle time out");
    if (!end.ok()) ended.emplace_back(fd, end.message());
  }
  for (const auto& [fd, why] : ended) End(fd, why);
  sweep_ = loop_.At(evloop::SteadyClock::now() + SweepEvery(owner_.idle_timeout_), [this] { Sweep(); });
}

void Sinks::Shard::EndAll() {
  while (!sinks_.empty()) End(sinks_.begin()->first, netutil::ClosedError().message());
}

Sinks::Sinks(size_t loops, std::chrono::milliseconds idle_timeout, OnEnd on_end, base::Clock& clock)
    : idle_timeout_(idle_timeout), on_end_(std::move(on_end)), clock_(clock), shards_(loops, clock_, *this) {}

Sinks::~Sinks() { Stop(); }

base::Status Sinks::Start() { return shards_.Start(); }

base::Status Sinks::Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log) {
  ++live_;
  base::Status added = shards_.Add(std::move(conn), std::move(log));
  if (!added.ok()) --live_;
  return added;
}

void Sinks::Stop() { shards_.Stop(); }

}  // namespace node
