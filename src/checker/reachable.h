// Keeping the server nodes a line can reach: a fixed pool of probing
// threads, the caller's among them, takes the nodes in turn and collects
// the reachable ones, in the order their probes succeed, until enough are
// found. Calls are thread-safe; the probe must be too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apitypes/dispatch.h"
#include "common/logger.h"
#include "netutil/ip_proto.h"
#include "speedtest/protocol.h"

namespace checker {

using apitypes::dispatch::NodeInSTResp;

// Whether `node`, dialled at `address` ("ip:port" or "[ipv6]:port"), answers.
using Probe = std::function<bool(const NodeInSTResp& node, const std::string& address)>;

// Probing threads for a list of `nodes`, the caller's included: a third of
// it, at least 1, at most 100.
size_t ProbeWorkers(size_t nodes);

// At most `max` reachable nodes (none when max <= 0), in completion order.
// A thread that finds the result full ends; the others go on probing until
// they find it full too or run out of nodes.
std::vector<NodeInSTResp> FilterReachable(const std::vector<NodeInSTResp>& nodes, int64_t max, const Probe& probe);

// FilterReachable with `checker`'s IsReachable from the line's bind address
// `ip` and device `nic`; each unreachable node is logged at error level.
std::vector<NodeInSTResp> GetReachableNode(const common::Logger& logger, const std::vector<NodeInSTResp>& nodes,
                                           const std::string& ip, const std::string& nic, int64_t max,
                                           const netutil::IpProto& ipProto, speedtest::Protocol& checker);

}  // namespace checker
