// LoopMulti: the curl multi handle of one event loop, driving the HTTP
// transfers of the loop's connections through curl's socket interface:
// curl's sockets are watched on the loop and its timer is a loop timer, so
// a transfer costs no thread. One per loop rather than one per transfer,
// since a multi handle keeps a wake-up socket pair, a timer and a name
// cache that a thousand transfers would each repeat. Used on its loop's
// thread only.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/status.h"
#include "evloop/loop.h"

namespace http {

class LoopMulti : public std::enable_shared_from_this<LoopMulti> {
 public:
  // What a transfer hears of, on the loop's thread and never from inside a
  // curl call, so it may remove or add transfers.
  class Listener {
   public:
    virtual ~Listener() = default;
    // curl ended the transfer with `code`.
    virtual void Done(CURLcode code) = 0;
    // After a Wake.
    virtual void Woken() = 0;
  };

  // The multi handle of `loop`, made on first use and kept while anyone
  // holds it. REQUIRES: on `loop`'s thread.
  static base::Result<std::shared_ptr<LoopMulti>> Of(evloop::Loop& loop);
  ~LoopMulti();
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;

  // Starts the transfer of `easy`; `listener` hears of it until Remove.
  base::Status Add(CURL* easy, Listener& listener);
  // Ends the transfer of `easy`; nothing is heard of it after.
  void Remove(CURL* easy);
  // Asks for `listener`'s Woken once the curl call under way has returned
  // (from a curl callback) or at the next one.
  void Wake(Listener& listener);

 private:
  explicit LoopMulti(evloop::Loop& loop);

  // Lets curl act on `fd` (or on its timer) and passes on what came of it.
  void act(curl_socket_t fd, int mask);
  void endTransfers();
  void wakeListeners();

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket);
  static int onTimer(CURLM* multi, long millis, void* self);

  evloop::Loop& loop_;
  CURLM* multi_ = nullptr;
  evloop::Timer timer_;
  std::unordered_set<curl_socket_t> watched_;
  std::unordered_map<CURL*, Listener*> listeners_;
  std::deque<Listener*> woken_;
};

}  // namespace http
