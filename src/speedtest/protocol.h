// A transport: how a measured connection's bytes travel to its peer.
// Implementations hold no per-call state and may be shared by all clients.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "netutil/conn.h"
#include "netutil/ip_proto.h"

namespace speedtest {

class Protocol {
 public:
  virtual ~Protocol() = default;
  // `local` is a bare IP or empty, `remote` "host:port" (a URL for HTTP),
  // `nic` a device to bind to or empty.
  virtual base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                               const std::string& nic,
                                                               const netutil::IpProto& ipp) = 0;
  virtual bool IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) = 0;
};

}  // namespace speedtest
