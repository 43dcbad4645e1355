// What a node does on one connection or socket. Each function blocks until
// its connection ends (or is closed from another thread) and is called from
// that connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "netutil/socket_conn.h"
#include "units/size.h"

namespace node {

// The node's side of the handshake: the client's type-1 frame must carry a
// validly signed AuthReq whose time stamp is within `clock_window` of this
// host's clock (0: any time stamp), so that a captured handshake cannot be
// replayed for ever; the answer is a type-1 frame with a fresh one signed
// for `sn`. No time limit of its own: the caller closes `conn` to end a
// handshake that takes too long.
base::Status AnswerAuth(netutil::SocketConn& conn, const std::string& sn, std::chrono::seconds clock_window);

struct StreamOptions {
  size_t block_bytes = 32000;
  units::Size rate;  // bits per second; 0 unpaced
};

// Writes zero-filled blocks until the connection fails or `stop` closes,
// while a second thread reads and drops what the client sends.
void StreamBlocks(netutil::SocketConn& conn, const StreamOptions& options, const base::StopSignal& stop,
                  const common::Logger& log);

// Receives datagrams and drops them until `stop` closes and `socket` is
// closed; logs the totals at the end.
void AbsorbDatagrams(netutil::SocketConn& socket, const base::StopSignal& stop, const common::Logger& log);

}  // namespace node
