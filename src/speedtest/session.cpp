#include "speedtest/session.h"

#include <sys/epoll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "netutil/socket_conn.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

// A download's only upstream traffic: one byte this often, enough for a
// peer that vanished without a word to fail the connection.
constexpr auto kKeepAlivePeriod = 1s;

// The zero-filled block of `size` bytes that every connection writes: one
// per size for the whole process, never changed, so that a connection
// costs no block of its own.
const char* zeroBlock(size_t size) {
  static std::mutex mu;
  static std::map<size_t, std::unique_ptr<char[]>> blocks;
  std::lock_guard<std::mutex> lock(mu);
  auto& block = blocks[size];
  if (!block) block = std::make_unique<char[]>(std::max<size_t>(size, 1));
  return block.get();
}

// Blocks were booked and may go now; else the side waits for `at`.
bool due(const ratelimit::Grant& grant) { return grant.count > 0 && grant.at <= std::chrono::steady_clock::now(); }

}  // namespace

Session::Session(Owner& owner, const Config& config, std::unique_ptr<LoopConn> conn)
    : owner_(owner),
      config_(config),
      conn_(std::move(conn)),
      start_(config.clock.Now()),
      self_waking_(conn_->fd() < 0),
      size_(owner.ReadSize(start_, -1)) {
  if (self_waking_) conn_->SetWaker([this] { Ready(watched_); });
  conn_->OnDelivery([this](const Delivery& delivery) { owner_.CountDelivery(delivery); });
  if (config_.paced_writes) {
    Write();
  } else {
    keep_alive_ = loop().AtClock(start_ + kKeepAlivePeriod, [this] { KeepAlive(); });
  }
  Read();
}

Session::~Session() {
  if (watched_ != 0 && !self_waking_) loop().Unwatch(conn_->fd());
}

void Session::Stop() {
  owner_.LogClose("be stop", conn_->Close());
  if (reading_) owner_.CountRead({0, netutil::ClosedError()}, static_cast<int64_t>(size_), 1);
}

void Session::Write() {
  for (bool wrote = false; writing_; wrote = true) {
    if (!write_begun_ && write_grants_ == 0) {
      const ratelimit::Grant grant = owner_.BookWrites();
      write_grants_ = grant.count;
      // One batch a turn, even when the next is due at once: the loop's
      // other connections, those that connected meanwhile too, go first.
      if (!due(grant) || wrote) return WaitTimer(write_timer_, grant.at, EPOLLOUT, [this] { Write(); });
    }
    const IoStep step = conn_->WriteBlock(zeroBlock(config_.block), config_.block);
    write_begun_ = step.again;
    if (step.again) return Want(EPOLLOUT, true);
    --write_grants_;
    if (!owner_.CountWrite(step, config_.block, refusals_)) return EndWrite();
  }
}

void Session::KeepAlive() {
  const char byte = 0;
  const IoStep step = conn_->WriteBlock(&byte, 1);
  // A full send buffer: this second's byte is skipped, as a blocked
  // write would have delayed it.
  if (!step.again && !owner_.CountWrite(step, 1, refusals_)) return EndWrite();
  keep_alive_ = loop().AtClock(config_.clock.Now() + kKeepAlivePeriod, [this] { KeepAlive(); });
}

void Session::Read() {
  for (bool read = false; reading_; read = true) {
    if (read_grants_ == 0) {
      const ratelimit::Grant grant = owner_.BookReads();
      read_grants_ = grant.count;
      // The blocks of one batch have one size.
      size_ = owner_.ReadSize(start_, size_);
      // One batch a turn, as for writes.
      if (!due(grant) || read) return WaitTimer(read_timer_, grant.at, EPOLLIN, [this] { Read(); });
    }
    const auto n = static_cast<int64_t>(size_);
    const IoStep step = conn_->ReadBlocks(static_cast<size_t>(n), read_grants_);
    if (step.again) return Want(EPOLLIN, true);
    read_grants_ -= step.blocks;
    const base::Status status =
        netutil::BlockStatus(step.result.count, static_cast<size_t>(n * step.blocks), step.result.status);
    if (!owner_.CountRead({step.result.count, status}, n, step.blocks)) return EndRead();
  }
}

void Session::WaitTimer(evloop::Timer& timer, std::chrono::steady_clock::time_point at, uint32_t events,
                        evloop::Loop::Task then) {
  Want(events, false);
  // A time already past still waits for the loop's next round, after the
  // ready descriptors: that is how a side yields its turn.
  timer = loop().At(std::max(at, std::chrono::steady_clock::now()), std::move(then));
}

void Session::Want(uint32_t events, bool on) {
  const uint32_t want = on ? (watched_ | events) : (watched_ & ~events);
  if (want == watched_) return;
  // A connection without descriptor wakes the session itself.
  const base::Status watching = self_waking_ ? base::Status() : WatchSocket(want);
  watched_ = watching.ok() ? want : watched_;
  if (!watching.ok()) {
    config_.logger.Errorf("cannot watch the connection: %s", watching.message());
    EndWrite();
    EndRead();
  }
}

base::Status Session::WatchSocket(uint32_t want) {
  if (want == 0) {
    loop().Unwatch(conn_->fd());
    return {};
  }
  if (watched_ == 0) return loop().Watch(conn_->fd(), want, [this](uint32_t ready) { Ready(ready); });
  return loop().Rewatch(conn_->fd(), want);
}

void Session::Ready(uint32_t events) {
  const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
  if ((watched_ & EPOLLOUT) != 0 && ((events & EPOLLOUT) != 0 || failed)) Write();
  if ((watched_ & EPOLLIN) != 0 && ((events & EPOLLIN) != 0 || failed)) Read();
}

void Session::EndWrite() {
  writing_ = false;
  write_timer_.reset();
  keep_alive_.reset();
  Want(EPOLLOUT, false);
  EndIfDone();
}

void Session::EndRead() {
  reading_ = false;
  read_timer_.reset();
  Want(EPOLLIN, false);
  // The keep-alive lasts as long as the read side.
  if (!config_.paced_writes) {
    writing_ = false;
    keep_alive_.reset();
  }
  EndIfDone();
}

void Session::EndIfDone() {
  if (writing_ || reading_ || end_) return;
  end_ = loop().At(std::chrono::steady_clock::now(), [this] {
    owner_.LogClose("write/read failed", conn_->Close());
    owner_.SessionEnded();
  });
}

}  // namespace speedtest
