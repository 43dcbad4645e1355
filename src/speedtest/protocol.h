// A transport: how a measured connection's bytes travel to its peer,
// connected on an event loop, or blocking for the callers that wait. Implementations hold no per-call state and may be shared by all
// clients; what a client of CDN downloads keeps is in the CdnConnect made for it.
#pragma once

#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/status.h"
#include "evloop/loop.h"
#include "netutil/conn.h"
#include "netutil/ip_proto.h"
#include "speedtest/cdn_connect.h"
#include "speedtest/loop_conn.h"

namespace speedtest {

class Protocol {
 public:
  virtual ~Protocol() = default;
  // `local` is a bare IP or empty, `remote` "host:port" (a URL for HTTP),
  // `nic` a device to bind to or empty.
  virtual base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                               const std::string& nic,
                                                               const netutil::IpProto& ipp) = 0;
  // OK when the peer answers as a test peer should; else why not.
  virtual base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                                   const netutil::IpProto& ipp) = 0;

  // Connect without blocking, called on `loop`'s thread: `done` gets the
  // connection or Connect's error there, never within this call, unless the
  // returned object is dropped first.
  virtual std::unique_ptr<Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                const std::string& remote, const std::string& nic,
                                                const netutil::IpProto& ipp, LoopConnected done) = 0;

  // The CDN connect of one client of CDN downloads (Mode::kCdnUrl), whose
  // requests give up by `deadline`; null when this transport makes none.
  virtual std::unique_ptr<CdnConnect> NewCdnConnect(base::Deadline /*deadline*/) { return nullptr; }
};

}  // namespace speedtest
