#include "node/streams.h"

#include <sys/epoll.h>
#include <sys/uio.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "node/handlers.h"
#include "node/io_limits.h"
#include "protocol/frame_reader.h"
#include "protocol/packet.h"
#include "ratelimit/pacer.h"

namespace node {
namespace {

// One write takes this much at most: enough to fill a fast client's socket
// in a call or two, little enough that one stream cannot hold its loop.
constexpr size_t kWriteBytes = 256 << 10;

constexpr uint64_t kUnpaced = std::numeric_limits<uint64_t>::max();

// When the byte after the first `sent` is due on a stream at `rate`.
evloop::SteadyClock::duration Due(uint64_t sent, units::Size rate) {
  const std::chrono::duration<double> seconds(static_cast<double>(sent) * 8 / static_cast<double>(rate.bits()));
  return std::chrono::duration_cast<evloop::SteadyClock::duration>(seconds);
}

}  // namespace

// Everything a shard keeps is touched by its loop's thread alone:
// connections reach it as posted tasks.
class Streams::Shard {
 public:
  Shard(evloop::Loop& loop, Streams& owner)
      : owner_(owner),
        loop_(loop),
        buffer_(std::make_unique_for_overwrite<char[]>(kReadBuffer)),
        zeros_(std::make_unique<char[]>(kWriteBytes)) {}

  void Take(std::unique_ptr<netutil::SocketConn> conn, const common::Logger& log);
  // Ends the streams that could not write for an idle time, then comes
  // again after a while.
  void Sweep();
  void EndAll();

 private:
  // What a connection needs until its handshake is done.
  struct Handshake {
    protocol::FrameReader request{protocol::kMaxAuthPayload};
    std::string answer;  // our frame, once the request passed
    size_t answered = 0;  // bytes of it sent
  };

  struct Stream {
    std::unique_ptr<netutil::SocketConn> conn;
    common::Logger log;
    std::unique_ptr<Handshake> handshake;  // null once streaming
    // The handshake's deadline; then, on a paced stream, the next block.
    evloop::Timer timer{};
    uint32_t events = 0;  // what the loop watches for
    // Whence the pace counts: the stream's start, moved on by what it dropped.
    base::Clock::TimePoint start{};
    bool reading = true;  // until the client ends its side
    uint64_t granted = 0;  // bytes the pace allows by now
    uint64_t sent = 0;
    uint64_t received = 0;
    // Since when a write waits for room without a byte moving; max: none waits.
    base::Clock::TimePoint stalled_since = base::Clock::TimePoint::max();
  };

  // Runs `step` on the stream of `fd`, if it still lives; ends the stream
  // when the step fails, and fails it alone when the step throws (short
  // of memory).
  template <typename Step>
  void Advance(int fd, Step step);
  base::Status OnReady(Stream& s, uint32_t events);
  base::Status ReadRequest(Stream& s);
  base::Status SendAnswer(Stream& s);
  base::Status Flow(Stream& s, uint32_t events);
  base::Status Read(Stream& s);
  base::Status Write(Stream& s);
  // Grants the blocks of a paced stream that fell due by now.
  void Pace(Stream& s);
  // What a write would get on a socket in error or hung up.
  base::Status Hangup(Stream& s);
  base::Status WatchFor(Stream& s, uint32_t events);
  // Logs the end of a connection and closes it.
  void End(int fd, const base::Status& why);
  // Closes a connection and tells the owner.
  void Forget(int fd);

  Streams& owner_;
  evloop::Loop& loop_;
  const std::unique_ptr<char[]> buffer_;  // what clients send lands here
  const std::unique_ptr<char[]> zeros_;   // what every stream writes
  std::unordered_map<int, Stream> streams_;  // by descriptor
  evloop::Timer sweep_;  // the next Sweep
};

void Streams::Shard::Take(std::unique_ptr<netutil::SocketConn> conn, const common::Logger& log) {
  const int fd = conn->fd();
  Stream* s = nullptr;
  try {
    s = &streams_.emplace(fd, Stream{.conn = std::move(conn), .log = log, .handshake = std::make_unique<Handshake>()})
             .first->second;
  } catch (const std::bad_alloc& e) {
    // Short of memory, only this connection fails.
    log.Warnw("connection fail", {{"error", e.what()}});
    return Forget(fd);
  }
  s->timer = loop_.At(evloop::SteadyClock::now() + owner_.options_.auth_timeout, [this, fd] {
    Advance(fd, [](Stream&) { return base::Status::Error("auth time out"); });
  });
  s->events = EPOLLIN;
  const base::Status watched = loop_.Watch(fd, s->events, [this, fd](uint32_t events) {
    Advance(fd, [this, events](Stream& ready) { return OnReady(ready, events); });
  });
  if (!watched.ok()) End(fd, watched);
}

template <typename Step>
void Streams::Shard::Advance(int fd, Step step) {
  const auto it = streams_.find(fd);
  if (it == streams_.end()) return;
  base::Status status;
  try {
    status = step(it->second);
  } catch (const std::exception& e) {
    it->second.log.Warnw("connection fail", {{"error", e.what()}});
    return Forget(fd);
  }
  if (!status.ok()) End(fd, status);
}

base::Status Streams::Shard::OnReady(Stream& s, uint32_t events) {
  if (!s.handshake) return Flow(s, events);
  return s.handshake->answer.empty() ? ReadRequest(s) : SendAnswer(s);
}

base::Status Streams::Shard::ReadRequest(Stream& s) {
  Handshake& h = *s.handshake;
  bool again = false;
  if (base::Status read = h.request.ReadFrom(*s.conn, again); !read.ok() || again) return read;
  const base::Result<std::string> answer = AuthAnswer(h.request.header().type, h.request.payload(),
                                                      owner_.options_.sn, owner_.options_.clock_window);
  if (!answer.ok()) return answer.status();
  h.answer = protocol::EncodeFrame(protocol::kAuthType, *answer);
  return SendAnswer(s);
}

base::Status Streams::Shard::SendAnswer(Stream& s) {
  Handshake& h = *s.handshake;
  while (h.answered < h.answer.size()) {
    const iovec rest{h.answer.data() + h.answered, h.answer.size() - h.answered};
    bool again = false;
    const netutil::IoResult r = s.conn->TryWritev(&rest, 1, again);
    if (again) return WatchFor(s, EPOLLOUT);
    if (!r.status.ok()) return r.status;
    h.answered += r.count;
  }
  s.timer.reset();
  s.handshake.reset();
  s.start = owner_.clock_.Now();
  return Flow(s, 0);
}

base::Status Streams::Shard::Flow(Stream& s, uint32_t events) {
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if (s.reading && (events & EPOLLIN || failed)) {
    if (base::Status read = Read(s); !read.ok()) return read;
  }
  if (base::Status written = Write(s); !written.ok()) return written;
  if (failed) return Hangup(s);
  uint32_t wanted = 0;
  if (s.reading) wanted |= EPOLLIN;
  if (s.sent < s.granted) wanted |= EPOLLOUT;
  return WatchFor(s, wanted);
}

base::Status Streams::Shard::Read(Stream& s) {
  bool again = false;
  const netutil::IoResult r = s.conn->TryRead(buffer_.get(), kReadBuffer, again);
  s.received += r.count;
  // The client ended its side; it may still read ours.
  if (netutil::IsEof(r.status)) s.reading = false;
  return netutil::IsEof(r.status) ? base::Status() : r.status;
}

base::Status Streams::Shard::Write(Stream& s) {
  const units::Size rate = owner_.options_.rate;
  if (rate.bits() <= 0) {
    s.granted = kUnpaced;
  } else {
    Pace(s);
  }
  const bool waited = s.stalled_since != base::Clock::TimePoint::max();
  bool moved = false;
  if (s.sent < s.granted) {
    const iovec zeros{zeros_.get(), static_cast<size_t>(std::min<uint64_t>(s.granted - s.sent, kWriteBytes))};
    bool again = false;
    const netutil::IoResult r = s.conn->TryWritev(&zeros, 1, again);
    if (!r.status.ok()) return r.status;
    s.sent += r.count;
    moved = r.count > 0;
  }
  if (s.sent < s.granted) {
    if (moved || !waited) s.stalled_since = owner_.clock_.Now();
    return {};
  }
  s.stalled_since = base::Clock::TimePoint::max();
  if (!s.timer) {
    const int fd = s.conn->fd();
    s.timer = loop_.AtClock(s.start + Due(s.granted, rate), [this, fd] {
      Advance(fd, [this](Stream& due) { return Flow(due, 0); });
    });
  }
  return {};
}

// What a client did not take (it stopped reading, or the loop came late) is
// kept for it only up to the clients' pacers' slack beyond what it was sent;
// the pace drops the rest and goes on from now. Else a client back from a
// stall would get the whole backlog at wire speed: the rate would be an
// average since the start, not a cap.
void Streams::Shard::Pace(Stream& s) {
  const units::Size rate = owner_.options_.rate;
  const uint64_t block = owner_.options_.block_bytes;
  const base::Clock::TimePoint now = owner_.clock_.Now();
  const uint64_t most = s.sent + static_cast<uint64_t>(ratelimit::kDefaultSlack) * block;
  while (s.granted < most && s.start + Due(s.granted, rate) <= now) s.granted += block;
  const base::Clock::TimePoint due = s.start + Due(s.granted, rate);
  if (due < now) s.start += now - due;
}

base::Status Streams::Shard::Hangup(Stream& s) {
  bool again = false;
  const netutil::IoResult r = s.conn->TryWritev(nullptr, 0, again);
  return r.status.ok() ? netutil::Eof() : r.status;
}

base::Status Streams::Shard::WatchFor(Stream& s, uint32_t events) {
  if (events == s.events) return {};
  s.events = events;
  return loop_.Rewatch(s.conn->fd(), events);
}

void Streams::Shard::End(int fd, const base::Status& why) {
  const Stream& s = streams_.at(fd);
  if (s.handshake) {
    s.log.Warnw("auth fail, closing the connection", {{"error", why.message()}});
  } else {
    s.log.Debugw("stream ended", {{"sent", s.sent}, {"received", s.received}, {"end", why.message()}});
  }
  Forget(fd);
}

void Streams::Shard::Forget(int fd) {
  // Its place is free before its descriptor closes: a client that sees it
  // closed may connect again at once.
  --owner_.live_;
  owner_.on_end_();
  if (const auto it = streams_.find(fd); it != streams_.end()) {
    loop_.Unwatch(fd);
    streams_.erase(it);  // closes the descriptor and cancels the timer
  }
}

void Streams::Shard::Sweep() {
  const auto idle_since = owner_.clock_.Now() - owner_.options_.idle_timeout;
  std::vector<int> idle;
  for (const auto& [fd, s] : streams_) {
    if (s.stalled_since <= idle_since) idle.push_back(fd);
  }
  for (const int fd : idle) End(fd, base::Status::Error("idle time out"));
  sweep_ = loop_.At(evloop::SteadyClock::now() + SweepEvery(owner_.options_.idle_timeout), [this] { Sweep(); });
}

void Streams::Shard::EndAll() {
  while (!streams_.empty()) End(streams_.begin()->first, netutil::ClosedError());
}

Streams::Streams(size_t loops, StreamOptions options, OnEnd on_end, base::Clock& clock)
    : options_(std::move(options)), on_end_(std::move(on_end)), clock_(clock), shards_(loops, clock_, *this) {}

Streams::~Streams() { Stop(); }

base::Status Streams::Start() { return shards_.Start(); }

base::Status Streams::Add(std::unique_ptr<netutil::SocketConn> conn, common::Logger log) {
  ++live_;
  base::Status added = shards_.Add(std::move(conn), std::move(log));
  if (!added.ok()) --live_;
  return added;
}

void Streams::Stop() { shards_.Stop(); }

}  // namespace node
