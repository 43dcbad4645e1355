// Opening the node's datagram socket from a "HOST:PORT" text (the stream
// listeners are netutil::Listener). Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "netutil/socket_conn.h"

namespace node {

// A UDP socket bound to `address` ("ip:port", "[ipv6]:port", ":port" for
// any address; port 0 takes a free one). Wrapped as a SocketConn so that
// Close() wakes a thread blocked in Read and LocalAddr() tells the port.
base::Result<std::unique_ptr<netutil::SocketConn>> ListenUdp(const std::string& address);

}  // namespace node
