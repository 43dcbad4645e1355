// Session: one connection of a client on its event loop, from the connect
// to the close: a write side and a read side, each a state that waits on
// the socket or on a timer for its pacers, both moved on from the loop's
// callbacks. The pacers, the counters and the logs of the close are its
// owner's, reached through Session::Owner. Used on its loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "common/logger.h"
#include "evloop/loop.h"
#include "netutil/conn.h"
#include "ratelimit/grant.h"
#include "speedtest/loop_conn.h"

namespace speedtest {

// What one booking from a pacer asks for at most, and so what one turn of
// a connection moves before the others of its loop get theirs.
inline constexpr int64_t kBlocksPerTurn = 16;

class Session {
 public:
  // What a session needs of its owner, called on the session's loop's thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Book up to kBlocksPerTurn blocks from the connection's own pacer and
    // its line's.
    virtual ratelimit::Grant BookWrites() = 0;
    virtual ratelimit::Grant BookReads() = 0;
    // Counts one write of `size` bytes; false when the write side must end,
    // as it must once the owner stops. A refused datagram is logged once per
    // reason in `refusals`.
    virtual bool CountWrite(const IoStep& written, size_t size, std::set<std::string>& refusals) = 0;
    // Counts what the peer reported as arrived.
    virtual void CountDelivery(const Delivery& delivery) = 0;
    // Counts a read of `blocks` blocks of `n` bytes (one that failed ends
    // the read side); false when the read side must end, as it must once
    // the owner stops.
    virtual bool CountRead(const netutil::IoResult& read, int64_t n, int64_t blocks) = 0;
    // The size of the next read block of a connection opened at `start` (of
    // the session's clock), whose current size is `size` (negative before
    // its first block).
    virtual double ReadSize(base::Clock::TimePoint start, double size) const = 0;
    // Logs the close of the connection.
    virtual void LogClose(const std::string& reason, const base::Status& closed) = 0;
    // Both sides ended and the connection closed; the owner may drop the
    // session within.
    virtual void SessionEnded() = 0;
  };

  struct Config {
    evloop::Loop& loop;
    base::Clock& clock;  // the owner's, for the keep-alives and the read block's shaping
    const common::Logger& logger;
    size_t block;       // bytes of a write
    bool paced_writes;  // else a download, which only keeps alive
  };

  // Starts both sides on `conn` at once. `owner` and what `config` names
  // must outlive the session.
  Session(Owner& owner, const Config& config, std::unique_ptr<LoopConn> conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the connection for the owner's stop: a waiting read fails as its
  // blocking call would on the closed connection. A write that the test's
  // own stop ends is no failed send: every healthy test ends so.
  void Stop();

 private:
  evloop::Loop& loop() { return config_.loop; }

  void Write();
  // A download's one byte a second, until the read side ends.
  void KeepAlive();
  void Read();
  // Waits for `at` instead of the socket's `events`.
  void WaitTimer(evloop::Timer& timer, std::chrono::steady_clock::time_point at, uint32_t events,
                 evloop::Loop::Task then);
  // Adds or removes `events` from what the session waits on.
  void Want(uint32_t events, bool on);
  // A socket that no side waits on is not watched, so its errors cannot
  // spin the loop.
  base::Status WatchSocket(uint32_t want);
  void Ready(uint32_t events);
  void EndWrite();
  void EndRead();
  // Ends the connection once both sides have ended, from a callback of its
  // own, since the owner drops this session.
  void EndIfDone();

  Owner& owner_;
  const Config config_;
  const std::unique_ptr<LoopConn> conn_;
  const base::Clock::TimePoint start_;  // of the config's clock
  const bool self_waking_;              // the connection has no descriptor to watch
  uint32_t watched_ = 0;                // the events waited on

  bool writing_ = true;
  bool write_begun_ = false;  // a block left half written
  int64_t write_grants_ = 0;
  evloop::Timer write_timer_;
  evloop::Timer keep_alive_;
  std::set<std::string> refusals_;

  bool reading_ = true;
  int64_t read_grants_ = 0;
  double size_;  // of the blocks of the batch being read, or the last one
  evloop::Timer read_timer_;

  evloop::Timer end_;
};

}  // namespace speedtest
