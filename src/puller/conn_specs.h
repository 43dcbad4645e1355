// Turning server nodes into a line's connections: the one way both the
// upload and the download plan their connections to nodes. A plain
// function; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apitypes/dispatch.h"
#include "netutil/ip_proto.h"
#include "speedtest/speed_tester.h"

namespace puller {

// Appends `count` connections to `spec` that cycle through `nodes` in order
// (none when there is no node), each from `bindIp`/`bindNic` to the node's
// "ip:port" ("[ipv6]:port"), capped in both directions at the node's
// limited_bandwidth when it sets one.
void FillSpecConns(speedtest::Spec& spec, const std::string& bindIp, const std::string& bindNic,
                   const netutil::IpProto& ipProto, int64_t count,
                   const std::vector<apitypes::dispatch::NodeInSTResp>& nodes);

}  // namespace puller
