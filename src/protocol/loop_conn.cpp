/*
 * Opens connections on the event loop and runs the authentication exchange as a state machine. A
 * finished dial leads to Dialed, which starts the watchdog and builds our frame; Step then sends
 * it and reads the answer, and the loop calls Step again whenever the socket is ready. After the
 * dial, every outcome, the watchdog's included, goes through Finish, which hands over the
 * connection or an error.
 */
#include "protocol/loop_conn.h"

#include <sys/epoll.h>
#include <sys/uio.h>

#include <utility>

#include "auth/auth_msg.h"

namespace protocol {

std::unique_ptr<evloop::Dial> GetRawConnOn(evloop::Loop& loop, const std::string& local, const std::string& remote,
                                           const std::string& nic, const netutil::IpProto& ipp,
                                           base::Deadline deadline, evloop::Dial::Done done) {
  return std::make_unique<evloop::Dial>(loop, netutil::Transport::kTcp, remote,
                                        netutil::DialOptions{local, nic, ipp, base::Within(kDialTimeout, deadline)},
                                        std::move(done));
}

AuthConnOn::AuthConnOn(evloop::Loop& loop, const std::string& local, const std::string& remote,
                       const std::string& nic, const netutil::IpProto& ipp, const common::Logger& log,
                       base::Deadline deadline, Done done)
    : loop_(loop), log_(log), deadline_(deadline), done_(std::move(done)) {
  dial_ = GetRawConnOn(loop, local, remote, nic, ipp, deadline,
                       [this](base::Result<ConnPtr> conn) { Dialed(std::move(conn)); });
}

AuthConnOn::~AuthConnOn() {
  // Done here because the members are still alive: the fd is needed, and the loop's callback
  // points at this object.
  if (watched_) loop_.Unwatch(conn_->fd());
}

void AuthConnOn::Dialed(base::Result<ConnPtr> conn) {
  if (!conn.ok()) {
    // The callback is moved to the stack first, since dropping this object from inside it would
    // otherwise destroy the function while it runs.
    Done done = std::move(done_);
    done(conn.status());  // may drop this object
    return;
  }
  conn_ = std::move(*conn);
  // Started only now, so the watchdog covers the exchange and not the dial.
  watchdog_ = loop_.At(evloop::SteadyClock::now() + base::Within(kAuthWatchdog, deadline_), [this] { TimedOut(); });
  const base::Result<std::string> msg = auth::NewAuthMsg(log_);
  if (!msg.ok()) return Finish(msg.status());
  out_ = EncodeFrame(kAuthType, *msg);
  Step();
}

void AuthConnOn::Step() {
  // Send leaves `again` alone when nothing is left to send, so it has to start out false.
  bool again = false;
  base::Status step = Send(again);
  // The answer is read only after our whole frame went out.
  if (step.ok() && !again) step = answer_.ReadFrom(*conn_, again);
  if (!step.ok()) return Finish(step);
  if (again) {
    // Unsent bytes mean that Send was the one to run dry, so the wait is for room to write;
    // otherwise it is for the answer.
    const uint32_t events = sent_ < out_.size() ? EPOLLOUT : EPOLLIN;
    const base::Status watching =
        watched_ ? loop_.Rewatch(conn_->fd(), events) : loop_.Watch(conn_->fd(), events, [this](uint32_t) { Step(); });
    watched_ = watching.ok();
    if (!watching.ok()) Finish(watching);
    return;
  }
  if (answer_.header().type != kAuthType) return Finish(base::Errorf("not TcpsTpe [%d]", answer_.header().type));
  Finish(auth::VerifyAuthMsg(answer_.payload()));
}

base::Status AuthConnOn::Send(bool& again) {
  while (sent_ < out_.size()) {
    const iovec rest{out_.data() + sent_, out_.size() - sent_};
    const netutil::IoResult r = conn_->TryWritev(&rest, 1, again);
    if (again || !r.status.ok()) return r.status;
    sent_ += r.count;
  }
  return {};
}

void AuthConnOn::TimedOut() {
  const base::Status closed = conn_->Close();
  const base::Status timeout_error =
      closed.ok() ? base::Errorf("auth time out")
                  : base::Errorf("err :[%s], close err :[%s]", "auth time out", closed.message().c_str());
  // A closed connection fails the exchange, as it fails the blocking one.
  Finish(netutil::ClosedError(), timeout_error);
}

// Ends the exchange and calls `done`. A timeout takes precedence and carries the other error
// along, as in "auth time out, authErr :[...]"; with both statuses OK the connection itself is the
// outcome.
void AuthConnOn::Finish(base::Status auth_error, base::Status timeout_error) {
  // Needs conn_, so it comes before the move into `outcome` below.
  if (watched_) loop_.Unwatch(conn_->fd());
  watched_ = false;
  watchdog_.reset();
  base::Result<ConnPtr> outcome = std::move(conn_);
  if (!timeout_error.ok()) {
    outcome = base::Errorf("%s, authErr :[%s]", timeout_error.message().c_str(), auth_error.message().c_str());
  } else if (!auth_error.ok()) {
    // Closed by hand before the error replaces the connection, so that a failing close can be
    // reported too.
    const base::Status closed = (*outcome)->Close();
    outcome = closed.ok() ? auth_error
                          : base::Errorf("authErr :[%s], close err :[%s]", auth_error.message().c_str(),
                                         closed.message().c_str());
  }
  Done done = std::move(done_);
  done(std::move(outcome));  // may drop this object
}

}  // namespace protocol
