// HTTPProtocol: the download transport over HTTP(S). A connection is one GET
// whose body the measured connection reads to its end; CDN requests ask for
// a random byte range. Holds no state; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/status.h"
#include "netutil/conn.h"
#include "netutil/ip_proto.h"
#include "protocols/http/transport.h"
#include "speedtest/protocol.h"

namespace http {

class HTTPProtocol : public speedtest::Protocol {
 public:
  // No request lasts past `deadline` before its answer's headers are in.
  explicit HTTPProtocol(base::Deadline deadline = base::kNoDeadline) : deadline_(deadline) {}

  // A GET of the URL `remote` from the address `local` and the device `nic`
  // (either may be empty; `ipp` is not used). Fails on a transport error,
  // with "laddr <local> is invaild", or with "status: <status line>" for any
  // status but 200.
  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override;

  // Connect's GET made and dropped at once: OK when it would succeed.
  base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) override;

  // Connect on `loop`, without a thread: the connection's body is drained
  // by the loop.
  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& remote, const std::string& nic,
                                                   const netutil::IpProto& ipp,
                                                   speedtest::LoopConnected done) override;

  // A CDN download on `loop`, as ConnectOn: the GET through `transport`'s
  // pool, with a "Range" header (see cdnRange) and `req_sn` (as
  // common::ReqSN gave it) as "req_sn"; 206 is accepted as well as 200.
  std::unique_ptr<speedtest::Connecting> ConnectCdnOn(evloop::Loop& loop, const std::string& local,
                                                      const std::string& remote, const std::string& nic,
                                                      const netutil::IpProto& ipp, const Transport& transport,
                                                      const std::string& req_sn, speedtest::LoopConnected done) const;

  // An HTTPCdnConnect: the redirect lookup, then ConnectCdnOn through a
  // pool of the client's own.
  std::unique_ptr<speedtest::CdnConnect> NewCdnConnect(base::Deadline deadline) override;

 private:
  const base::Deadline deadline_;
};

// The "Range" value of a CDN request for the random draw `r` in
// [0, 10485760): "bytes=0-N" with N = r, raised to 5242880 when smaller.
std::string cdnRange(std::int64_t r);

}  // namespace http
