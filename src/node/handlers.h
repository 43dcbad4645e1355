// What a node answers to a handshake, and how it drops datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/stop_signal.h"
#include "common/logger.h"
#include "netutil/socket_conn.h"
#include "node/delivery_ledger.h"

namespace node {

// The node's side of the handshake: the client's frame (`type` and
// `payload`) must be of type 1 and carry a validly signed AuthReq whose time
// stamp is within `clock_window` of this host's clock (0: any time stamp),
// so that a captured handshake cannot be replayed for ever. Returns the
// payload of the answer, a type-1 frame with a fresh AuthReq signed for `sn`.
base::Result<std::string> AuthAnswer(uint16_t type, std::string_view payload, const std::string& sn,
                                     std::chrono::seconds clock_window);

// Receives datagrams and drops them until `stop` closes and `socket` is
// closed, answering each sender with reports of what arrived; logs the
// totals at the end.
void AbsorbDatagrams(netutil::SocketConn& socket, const base::StopSignal& stop, const common::Logger& log,
                     DeliveryLedger::Limits limits = {});

}  // namespace node
