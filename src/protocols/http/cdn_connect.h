// HTTPCdnConnect: the CDN connect of one client over HTTP: the CDN's
// redirect lookup on the loop (LookUpRedirectOn), then HTTPProtocol's
// ranged GET of the target through the client's own pool. Used as
// speedtest::CdnConnect says.
#pragma once

#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/status.h"
#include "protocols/http/http_protocol.h"
#include "protocols/http/transport.h"
#include "speedtest/cdn_connect.h"

namespace http {

class HTTPCdnConnect final : public speedtest::CdnConnect {
 public:
  // No lookup or GET lasts past `deadline`. Reads the SN (common::ReqSN),
  // which runs a command: make it off the loops.
  explicit HTTPCdnConnect(base::Deadline deadline);

  // Fails when the SN cannot be read or sent.
  base::Status Usable() const override;

  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& url, const std::string& nic,
                                                   const netutil::IpProto& ipp,
                                                   speedtest::CdnTargeted on_target) override;

 private:
  const base::Deadline deadline_;
  const HTTPProtocol protocol_;
  const Transport transport_;
  const base::Result<std::string> req_sn_;  // the "req_sn" of every request
};

}  // namespace http
