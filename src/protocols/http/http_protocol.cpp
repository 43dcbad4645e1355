/*
 * Builds the GET requests of a download and judges their answers, in a blocking form and a loop
 * form that share both rules. request() sets the URL, deadline, binding and CDN headers, and
 * checkStatus() decides which status may be downloaded. get() waits inside HTTPConn::Open, while
 * getOn() returns an Answering that watches an HTTPLoopConn until the headers, an early end or the
 * deadline, then reports one outcome through `done`.
 */
#include "protocols/http/http_protocol.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.h"
#include "dialer/bind_dialer.h"
#include "httpreq/curl_setup.h"
#include "protocols/http/cdn_connect.h"
#include "protocols/http/http_conn.h"
#include "protocols/http/http_loop_conn.h"

namespace http {
namespace {

constexpr std::int64_t kRangeDraws = 10485760;  // r is drawn from [0, 10 MiB)
constexpr std::int64_t kMinRangeEnd = 5242880;  // 5 MiB
// Upper limit for connecting; request() lowers it when the deadline is nearer.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(5);

// curl drops a header written with an empty value unless it ends in ';'.
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

// What a CDN request adds: a pool and its headers.
struct Cdn {
  // Both are references, used only while request() runs: it copies the SN into a header line and
  // keeps the pool's address.
  const Transport& transport;
  const std::string& req_sn;
};

// The request behind Connect, IsReachable, ConnectOn and ConnectCdnOn.
base::Result<Request> request(const std::string& local, const std::string& remote, const std::string& nic,
                              const Cdn* cdn, base::Deadline deadline) {
  Request request;
  request.url = remote;
  request.deadline = deadline;
  if (cdn != nullptr) {
    // A line break in the SN would start a header of its own, so a bad value fails the whole
    // request before anything is sent.
    if (!httpreq::ValidHeaderValue(cdn->req_sn)) return base::Errorf("the sn cannot be sent as \"req_sn\"");
    // Only a pointer is kept, so the pool must outlive the request; HTTPCdnConnect holds its pool
    // as a member.
    request.transport = &cdn->transport;
    const std::string range = cdnRange(base::RandomInt(0, kRangeDraws - 1));
    request.headers = {headerLine("Range", range), headerLine("req_sn", cdn->req_sn)};
  }
  // With 2 s left before the deadline, connecting gets 2 s and not 5; with nothing left, the
  // request fails here, unsent.
  request.dialer.connect_timeout = base::Within(kConnectTimeout, deadline);
  if (request.dialer.connect_timeout.count() == 0) return base::Errorf("deadline exceeded");
  if (!dialer::setDialerBind(request.dialer, local, nic, "").ok()) {
    return base::Errorf("laddr %s is invaild", local.c_str());
  }
  return request;
}

// Whether the answer is one to download.
base::Status checkStatus(const Transfer& answer, bool cdn) {
  const int code = answer.StatusCode();
  // Only CDN requests send a Range, so only they can take a 206 as the answer they asked for.
  if (code != 200 && !(cdn && code == 206)) return base::Errorf("status: %s", answer.StatusLine().c_str());
  return {};
}

base::Result<std::unique_ptr<netutil::Conn>> get(const std::string& local, const std::string& remote,
                                                 const std::string& nic, base::Deadline deadline) {
  base::Result<Request> req = request(local, remote, nic, nullptr, deadline);
  if (!req.ok()) return req.status();
  base::Result<std::unique_ptr<HTTPConn>> conn = HTTPConn::Open(std::move(*req));
  if (!conn.ok()) return conn.status();
  // Returning here destroys the connection, which ends the transfer with its body unread.
  if (base::Status status = checkStatus((*conn)->transfer(), false); !status.ok()) return status;
  return std::unique_ptr<netutil::Conn>(std::move(*conn));
}

// get's loop form: the GET under way until its answer's headers are in.
class Answering : public speedtest::Connecting {
 public:
  Answering(evloop::Loop& loop, bool cdn, speedtest::LoopConnected done)
      : loop_(loop), cdn_(cdn), done_(std::move(done)) {}

  // The callbacks set up here capture `this`, so the object must stay at one address; getOn makes
  // it on the heap before calling Begin.
  void Begin(base::Result<Request> req) {
    if (!req.ok()) return failSoon(req.status());
    base::Result<std::unique_ptr<HTTPLoopConn>> conn = HTTPLoopConn::Start(loop_, std::move(*req));
    if (!conn.ok()) return failSoon(conn.status());
    conn_ = std::move(*conn);
    conn_->SetWaker([this] { answered(); });
    const base::Deadline deadline = conn_->transfer().request().deadline;
    // Limits only the wait for the headers: finish() resets the timer, so reading the body may go
    // on past the deadline.
    if (deadline != base::kNoDeadline) timer_ = loop_.At(deadline, [this] { finish(conn_->OpenStatus()); });
  }

 private:
  // Never from within ConnectOn.
  void failSoon(const base::Status& why) {
    // A timer that is already due leaves the report to the loop, so the caller holds its
    // Connecting before `done` runs. The status is copied, as the caller's own is gone by then.
    timer_ = loop_.At(evloop::SteadyClock::now(), [this, why] { finish(why); });
  }

  void answered() {
    // A wake with neither headers nor an end decides nothing, so keep waiting.
    if (!conn_->transfer().Answered() && !conn_->Ended()) return;
    base::Status status = conn_->OpenStatus();
    if (status.ok()) status = checkStatus(conn_->transfer(), cdn_);
    finish(status);
  }

  // Hands the connection on, or `status`'s error; the owner may drop this
  // within `done`.
  void finish(const base::Status& status) {
    timer_.reset();
    // Moved to a local because `done` may destroy this object; no member is touched after the
    // call.
    speedtest::LoopConnected done = std::move(done_);
    if (!status.ok()) {
      conn_.reset();
      return done(status);
    }
    // The waker captures this Answering, which the connection may outlive; the new owner sets its
    // own.
    conn_->SetWaker(nullptr);
    done(std::unique_ptr<speedtest::LoopConn>(std::move(conn_)));
  }

  evloop::Loop& loop_;
  const bool cdn_;
  speedtest::LoopConnected done_;
  std::unique_ptr<HTTPLoopConn> conn_;
  evloop::Timer timer_;
};

std::unique_ptr<speedtest::Connecting> getOn(evloop::Loop& loop, const std::string& local, const std::string& remote,
                                             const std::string& nic, const Cdn* cdn, base::Deadline deadline,
                                             speedtest::LoopConnected done) {
  auto answering = std::make_unique<Answering>(loop, cdn != nullptr, std::move(done));
  answering->Begin(request(local, remote, nic, cdn, deadline));
  return answering;
}

}  // namespace

base::Result<std::unique_ptr<netutil::Conn>> HTTPProtocol::Connect(const std::string& local, const std::string& remote,
                                                                   const std::string& nic,
                                                                   const netutil::IpProto& /*ipp*/) {
  return get(local, remote, nic, deadline_);
}

base::Status HTTPProtocol::IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                                       const netutil::IpProto& /*ipp*/) {
  // The connection lives only until the end of this statement, so no body is read through it.
  return get(local, remote, nic, deadline_).status();
}

std::unique_ptr<speedtest::Connecting> HTTPProtocol::ConnectOn(evloop::Loop& loop, const std::string& local,
                                                               const std::string& remote, const std::string& nic,
                                                               const netutil::IpProto& /*ipp*/,
                                                               speedtest::LoopConnected done) {
  return getOn(loop, local, remote, nic, nullptr, deadline_, std::move(done));
}

std::unique_ptr<speedtest::Connecting> HTTPProtocol::ConnectCdnOn(evloop::Loop& loop, const std::string& local,
                                                                  const std::string& remote, const std::string& nic,
                                                                  const netutil::IpProto& /*ipp*/,
                                                                  const Transport& transport,
                                                                  const std::string& req_sn,
                                                                  speedtest::LoopConnected done) const {
  // A local is enough, since getOn builds the whole request before it returns.
  const Cdn cdn{transport, req_sn};
  return getOn(loop, local, remote, nic, &cdn, deadline_, std::move(done));
}

std::unique_ptr<speedtest::CdnConnect> HTTPProtocol::NewCdnConnect(base::Deadline deadline) {
  // The connect gets the deadline passed in, not this protocol's own deadline_.
  return std::make_unique<HTTPCdnConnect>(deadline);
}

// Draws below 5242880, half of them, all give the same range. Both ends count, so
// "bytes=0-5242880" asks for 5242881 bytes.
std::string cdnRange(std::int64_t r) { return "bytes=0-" + std::to_string(std::max(r, kMinRangeEnd)); }

}  // namespace http
