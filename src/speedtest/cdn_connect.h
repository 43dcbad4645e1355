// CdnConnect: how a client of CDN downloads connects: it asks the CDN where
// the object lives, then downloads it from there. A transport that offers
// CDN downloads makes one per client (Protocol::NewCdnConnect), off the
// loops; the client's connects run on its loop's thread, one at a time,
// and none outlives the CdnConnect that made it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "evloop/loop.h"
#include "netutil/ip_proto.h"
#include "speedtest/loop_conn.h"

namespace speedtest {

// Gets the target the CDN named, or nothing when it named none, and returns
// what takes the outcome of the connect to it; an empty one ends the
// connect there, and the owner may drop the connect within.
using CdnTargeted = std::function<LoopConnected(const std::optional<std::string>& target)>;

class CdnConnect {
 public:
  virtual ~CdnConnect() = default;

  // OK when requests can be made; else why none can, the same for every
  // connect.
  virtual base::Status Usable() const = 0;

  // Asks the CDN where `url` lives, then connects there from the address
  // `local` and the device `nic` (either may be empty) as
  // Protocol::ConnectOn does. `on_target` gets the target on `loop`'s
  // thread, never within this call, unless the result is dropped first,
  // which cancels the connect. REQUIRES: Usable().ok(); on `loop`'s thread.
  virtual std::unique_ptr<Connecting> ConnectOn(evloop::Loop& loop, const std::string& local, const std::string& url,
                                                const std::string& nic, const netutil::IpProto& ipp,
                                                CdnTargeted on_target) = 0;
};

}  // namespace speedtest
