/*
 * Plans a line's connections by dealing them out to the nodes in turn and appending them to the
 * spec, whose existing entries stay.
 */
#include "puller/conn_specs.h"

#include <utility>

#include "netutil/host_port.h"
#include "units/size.h"

namespace puller {

void FillSpecConns(speedtest::Spec& spec, const std::string& bindIp, const std::string& bindNic,
                   const netutil::IpProto& ipProto, int64_t count,
                   const std::vector<apitypes::dispatch::NodeInSTResp>& nodes) {
  // Without this return the modulo below would divide by zero.
  if (nodes.empty()) return;
  for (int64_t i = 0; i < count; ++i) {
    const apitypes::dispatch::NodeInSTResp& node = nodes[static_cast<size_t>(i) % nodes.size()];
    speedtest::ConnSpec conn;
    conn.RemoteAddr = netutil::JoinHostPort(node.IP, std::to_string(node.Port));
    conn.LocalAddr = bindIp;
    conn.BindNic = bindNic;
    conn.IpP = ipProto;
    // Zero means no limit and leaves both bandwidths at their defaults; other values, negative
    // ones included, are converted.
    if (node.LimitedBandwidthMb != 0) {
      conn.RXBandwidth = units::AsSize(node.LimitedBandwidthMb);
      conn.TXBandwidth = conn.RXBandwidth;
    }
    spec.Conns.push_back(std::move(conn));
  }
}

}  // namespace puller
