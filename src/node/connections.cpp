/*
 * Each connection passes from live_ to finished_ and is then destroyed. Start enters it in live_
 * with a thread that runs the handler, closes the connection and calls Finish, which hands the
 * entry to the janitor to be joined and freed. Between such jobs the janitor sleeps until the next
 * deadline or a signal on changed_. mu_ guards both containers, the deadlines and closing_.
 */
#include "node/connections.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace node {

Connections::Connections() : janitor_([this] { Janitor(); }) {}

Connections::~Connections() { CloseAll(); }

base::Status Connections::Start(std::unique_ptr<netutil::SocketConn> conn, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return base::Errorf("node is stopping");
  const netutil::SocketConn* key = conn.get();
  Entry& entry = live_[key];
  entry.conn = std::move(conn);
  try {
    // mu_ is held until the thread handle is stored, so even a handler that returns at once waits
    // in Finish and cannot move out an entry that lacks its thread.
    entry.thread = std::thread([this, c = entry.conn.get(), h = std::move(handler)] {
      h(*c);
      (void)c->Close();
      Finish(c);
    });
  } catch (const std::system_error& e) {
    live_.erase(key);
    return base::Errorf("cannot start a connection thread: %s", e.what());
  }
  return {};
}

void Connections::CloseAt(const netutil::SocketConn& conn, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = live_.find(&conn);
  if (it == live_.end()) return;
  it->second.deadline = deadline;
  changed_.notify_all();
}

size_t Connections::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_.size();
}

void Connections::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    for (auto& [key, entry] : live_) (void)entry.conn->Close();
    changed_.notify_all();
  }
  if (janitor_.joinable()) janitor_.join();
}

void Connections::Finish(const netutil::SocketConn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = live_.find(conn);
  // A thread cannot join itself, so its handle goes to the janitor.
  finished_.push_back(std::move(it->second));
  live_.erase(it);
  changed_.notify_all();
}

void Connections::Janitor() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (!finished_.empty()) {
      std::vector<Entry> done = std::move(finished_);
      finished_.clear();
      lock.unlock();
      for (Entry& entry : done) entry.thread.join();
      done.clear();  // the descriptors close here, after their threads
      lock.lock();
      continue;
    }
    // finished_ was found empty under this same lock, so no thread is left to join.
    if (closing_ && live_.empty()) return;
    const Clock::time_point next = CloseExpired();
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

Connections::Clock::time_point Connections::CloseExpired() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [key, entry] : live_) {
    if (entry.deadline <= now) {
      (void)entry.conn->Close();
      // Without this reset the past deadline would come back as next, and the janitor would spin
      // until the handler returned.
      entry.deadline = Clock::time_point::max();
    }
    next = std::min(next, entry.deadline);
  }
  return next;
}

}  // namespace node
