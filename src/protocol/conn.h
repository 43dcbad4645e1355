// Dialing a raw TCP connection from a line's address or device, and the
// authentication handshake with a node under its 3-second watchdog.
// Free functions; each call owns what it opens.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/deadline.h"
#include "base/status.h"
#include "common/logger.h"
#include "netutil/ip_proto.h"
#include "netutil/socket_conn.h"

namespace protocol {

using ConnPtr = std::unique_ptr<netutil::SocketConn>;

// How long a node has to complete the handshake.
inline constexpr std::chrono::seconds kAuthWatchdog{3};
// A node that has not answered a connect within this is given up.
inline constexpr std::chrono::seconds kDialTimeout{5};

// Dials `remote` ("host:port", "[v6]:port") within 5 s and by `deadline`,
// from `local` (a bare IP or empty) and bound to the device `nic` (or none).
base::Result<ConnPtr> GetRawConn(const std::string& local, const std::string& remote, const std::string& nic,
                                 const netutil::IpProto& ipp, base::Deadline deadline = base::kNoDeadline);

// GetRawConn, then AuthConn, both by `deadline`; `log` is the run's logger.
base::Result<ConnPtr> GetAuthConn(const std::string& local, const std::string& remote, const std::string& nic,
                                  const netutil::IpProto& ipp, const common::Logger& log,
                                  base::Deadline deadline = base::kNoDeadline);

// Runs the handshake; the connection is closed on every failure, including
// "auth time out" after `watchdog`. Reading this device's SN for the message
// logs to `log` the SN found ("SN is", masked) or why a file was refused.
base::Result<ConnPtr> AuthConn(ConnPtr conn, std::chrono::milliseconds watchdog = kAuthWatchdog,
                               const common::Logger& log = {});

}  // namespace protocol
