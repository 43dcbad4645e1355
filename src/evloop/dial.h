// A non-blocking dial on an event loop: resolves, connects within the
// options' time limit, and reports once, on the loop's thread. Cancelled
// when its owner drops it. Used on its loop's thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "evloop/loop.h"
#include "netutil/dial.h"
#include "netutil/socket_conn.h"

namespace evloop {

class Dial {
 public:
  using Done = std::function<void(base::Result<std::unique_ptr<netutil::SocketConn>>)>;

  // Starts dialing `remote` as netutil::Dial does; `done` gets the
  // non-blocking connection or the error, on `loop`'s thread, never from
  // within this constructor.
  Dial(Loop& loop, netutil::Transport transport, const std::string& remote, const netutil::DialOptions& options,
       Done done);
  ~Dial();  // cancels: `done` will not be called
  Dial(const Dial&) = delete;
  Dial& operator=(const Dial&) = delete;

 private:
  // Waits for the connect in progress, or reports the outcome.
  void Wait();
  void Resume(bool timed_out);
  void Finish(base::Result<std::unique_ptr<netutil::SocketConn>> outcome);

  Loop& loop_;
  Done done_;
  std::unique_ptr<netutil::Dialing> dialing_;
  int watched_ = -1;
  Timer timer_;
};

}  // namespace evloop
