/*
 * Connects curl's multi interface to the event loop. curl states through onSocket which
 * descriptors it waits for and through onTimer when it wants to be called, and these become loop
 * watches and a loop timer. When one fires, act passes the event to curl, then hands out finished
 * transfers and queued wakes once curl has returned. Listeners are held as plain pointers, so a
 * listener has to stay alive until Remove has been called for its handle.
 */
#include "protocols/http/loop_multi.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "httpreq/curl_setup.h"

namespace http {

base::Result<std::shared_ptr<LoopMulti>> LoopMulti::Of(evloop::Loop& loop) {
  // A loop is one thread: its handle can be found without a lock.
  thread_local std::weak_ptr<LoopMulti> current;
  // The weak pointer does not keep the handle alive: once the last holder lets go, lock gives null
  // and a new one is made.
  std::shared_ptr<LoopMulti> multi = current.lock();
  // The address is compared because the thread may hold the handle of a different loop.
  if (multi && &multi->loop_ == &loop) return multi;
  httpreq::InitCurlOnce();
  multi.reset(new LoopMulti(loop));
  if (multi->multi_ == nullptr) return base::Errorf("cannot start a transfer: out of memory");
  CURLM* const m = multi->multi_;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &LoopMulti::onSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, multi.get());
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &LoopMulti::onTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, multi.get());
  // Stored only after the null check, so a handle that could not be made is not found by a later
  // call.
  current = multi;
  return multi;
}

LoopMulti::LoopMulti(evloop::Loop& loop) : loop_(loop), multi_(curl_multi_init()) {}

LoopMulti::~LoopMulti() {
  // Cleanup goes first because curl may still call onSocket during it, which uses watched_ and
  // loop_; descriptors left in the set are unwatched afterwards.
  curl_multi_cleanup(multi_);
  for (const curl_socket_t fd : watched_) loop_.Unwatch(fd);
}

base::Status LoopMulti::Add(CURL* easy, Listener& listener) {
  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) return base::Errorf("cannot start a transfer: %s", curl_multi_strerror(added));
  // Registered only once curl has accepted the handle, so a failed Add leaves no entry behind.
  listeners_[easy] = &listener;
  return {};
}

void LoopMulti::Remove(CURL* easy) {
  // An unknown or already removed handle is ignored, so a second Remove does no harm. The queued
  // wake is erased too, or wakeListeners could call a listener that is gone.
  const auto it = listeners_.find(easy);
  if (it == listeners_.end()) return;
  std::erase(woken_, it->second);
  listeners_.erase(it);
  curl_multi_remove_handle(multi_, easy);
}

void LoopMulti::Wake(Listener& listener) {
  // A listener is queued at most once, however many wakes arrive before it is called.
  if (std::find(woken_.begin(), woken_.end(), &listener) == woken_.end()) woken_.push_back(&listener);
}

void LoopMulti::act(curl_socket_t fd, int mask) {
  // A listener may drop the last transfer, and with it this handle.
  const std::shared_ptr<LoopMulti> self = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  // Endings go out before wakes, so a listener that calls Remove from its Done is no longer in
  // woken_ when the wakes run.
  endTransfers();
  wakeListeners();
}

void LoopMulti::endTransfers() {
  // Listeners may remove transfers, whose messages go with them: take all first.
  std::vector<std::pair<CURL*, CURLcode>> ended;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
  }
  for (const auto& [easy, code] : ended) {
    // Looked up afresh for each ending, since the Done of an earlier one may have removed this
    // transfer.
    const auto it = listeners_.find(easy);
    if (it != listeners_.end()) it->second->Done(code);
  }
}

void LoopMulti::wakeListeners() {
  while (!woken_.empty()) {
    Listener* listener = woken_.front();
    // Popped before the call, so Woken may queue its listener again or remove it without
    // disturbing the loop.
    woken_.pop_front();
    listener->Woken();
  }
}

int LoopMulti::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& multi = *static_cast<LoopMulti*>(self);
  // curl's bits are mapped one by one: CURL_POLL_INOUT has both and gives EPOLLIN | EPOLLOUT,
  // while CURL_POLL_REMOVE has neither and gives 0.
  const uint32_t events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  // A socket waited on for nothing is not watched: its errors would spin the loop.
  if (what == CURL_POLL_REMOVE || events == 0) {
    if (multi.watched_.erase(fd) != 0) multi.loop_.Unwatch(fd);
    return 0;
  }
  if (multi.watched_.contains(fd)) return multi.loop_.Rewatch(fd, events).ok() ? 0 : -1;
  const base::Status watched = multi.loop_.Watch(fd, events, [&multi, fd](uint32_t ready) {
    // epoll reports errors and hang-ups without being asked, so they are passed on as
    // CURL_CSELECT_ERR for curl to find the cause.
    const int mask = ((ready & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) | ((ready & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                     ((ready & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
    multi.act(fd, mask);
  });
  if (!watched.ok()) return -1;
  multi.watched_.insert(fd);
  return 0;
}

int LoopMulti::onTimer(CURLM*, long millis, void* self) {
  auto& multi = *static_cast<LoopMulti*>(self);
  // curl has one timeout per multi handle, so each call replaces the previous one, and a negative
  // value just cancels it.
  multi.timer_.reset();
  if (millis < 0) return 0;
  // Never from inside curl's call: the timer runs from the loop.
  multi.timer_ = multi.loop_.At(evloop::SteadyClock::now() + std::chrono::milliseconds(millis),
                                [&multi] { multi.act(CURL_SOCKET_TIMEOUT, 0); });
  return 0;
}

}  // namespace http
