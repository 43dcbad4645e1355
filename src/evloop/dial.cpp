/*
 * Drives a netutil::Dialing from an event loop. Wait either schedules the outcome or arms a
 * write-readiness watch and a deadline timer; whichever fires first enters Resume, which advances
 * the dialing and goes back to Wait.
 */
#include "evloop/dial.h"

#include <sys/epoll.h>

#include <utility>

namespace evloop {

Dial::Dial(Loop& loop, netutil::Transport transport, const std::string& remote, const netutil::DialOptions& options,
           Done done)
    : loop_(loop), done_(std::move(done)) {
  base::Result<std::unique_ptr<netutil::Dialing>> dialing = netutil::Dialing::Begin(transport, remote, options);
  if (!dialing.ok()) {
    // Reported from the loop, as every other outcome, so the caller's state
    // is settled when it comes.
    timer_ = loop_.At(SteadyClock::now(), [this, error = dialing.status()] { Finish(error); });
    return;
  }
  dialing_ = std::move(*dialing);
  Wait();
}

Dial::~Dial() {
  if (watched_ >= 0) loop_.Unwatch(watched_);
}

void Dial::Wait() {
  if (!dialing_->Pending()) {
    // Going through a timer also keeps `done` out of the constructor, which calls Wait itself.
    timer_ = loop_.At(SteadyClock::now(), [this] { Finish(dialing_->Take()); });
    return;
  }
  watched_ = dialing_->fd();
  const base::Status watched = loop_.Watch(watched_, EPOLLOUT, [this](uint32_t) { Resume(false); });
  if (!watched.ok()) {
    // Nothing is watched, so the destructor must not unwatch this descriptor.
    watched_ = -1;
    timer_ = loop_.At(SteadyClock::now(), [this, watched] { Finish(watched); });
    return;
  }
  // Assigning the handle cancels the previous round's timer.
  timer_ = loop_.At(dialing_->deadline(), [this] { Resume(true); });
}

void Dial::Resume(bool timed_out) {
  // The loop needs a watched descriptor to stay open, so the watch ends before the dialing moves
  // on.
  loop_.Unwatch(watched_);
  watched_ = -1;
  dialing_->Resume(timed_out);
  Wait();
}

void Dial::Finish(base::Result<std::unique_ptr<netutil::SocketConn>> outcome) {
  // `done` may drop this dial.
  Done done = std::move(done_);
  done(std::move(outcome));
}

}  // namespace evloop
