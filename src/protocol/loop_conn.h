// The connections of conn.h opened on an event loop: the same dial, the
// same handshake with the same errors and watchdog, as state machines whose
// waits are the loop's (the watchdog a timer). Used on their loop's thread
// only; dropping one cancels it and closes what it opened.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/status.h"
#include "common/logger.h"
#include "evloop/dial.h"
#include "evloop/loop.h"
#include "netutil/ip_proto.h"
#include "protocol/conn.h"
#include "protocol/frame_reader.h"
#include "protocol/packet.h"

namespace protocol {

// GetRawConn on `loop`; the connection stays non-blocking.
std::unique_ptr<evloop::Dial> GetRawConnOn(evloop::Loop& loop, const std::string& local, const std::string& remote,
                                           const std::string& nic, const netutil::IpProto& ipp,
                                           base::Deadline deadline, evloop::Dial::Done done);

// GetAuthConn on `loop`: `done` gets the authenticated connection or the
// error, once, on the loop, never from within the constructor.
class AuthConnOn {
 public:
  using Done = std::function<void(base::Result<ConnPtr>)>;

  AuthConnOn(evloop::Loop& loop, const std::string& local, const std::string& remote, const std::string& nic,
             const netutil::IpProto& ipp, const common::Logger& log, base::Deadline deadline, Done done);
  ~AuthConnOn();
  AuthConnOn(const AuthConnOn&) = delete;
  AuthConnOn& operator=(const AuthConnOn&) = delete;

 private:
  void Dialed(base::Result<ConnPtr> conn);
  // Moves the exchange on as far as the socket allows; waits or finishes.
  void Step();
  // Sends what is left of our message; OK once all of it went.
  base::Status Send(bool& again);
  void TimedOut();
  void Finish(base::Status auth_error, base::Status timeout_error = {});

  evloop::Loop& loop_;
  const common::Logger log_;
  const base::Deadline deadline_;
  Done done_;
  std::unique_ptr<evloop::Dial> dial_;
  ConnPtr conn_;
  bool watched_ = false;
  evloop::Timer watchdog_;
  std::string out_;  // our frame
  size_t sent_ = 0;
  FrameReader answer_{kMaxAuthPayload};  // the node's frame
};

}  // namespace protocol
