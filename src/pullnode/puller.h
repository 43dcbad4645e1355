// The download node puller: nodes for one line from the dispatch service,
// chosen by province and area, then kept only when the line reaches them
// over the authenticated transport. Its calls keep their data to
// themselves, so one puller may serve every line's thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apitypes/dispatch.h"
#include "base/deadline.h"
#include "base/status.h"
#include "common/logger.h"
#include "dispatchcli/dispatch_client.h"
#include "speedtest/protocol.h"

namespace pullnode {

using apitypes::dispatch::NodeInSTResp;
using NodeList = std::vector<NodeInSTResp>;

class puller {
 public:
  // No reachability check lasts past `deadline`.
  puller(common::Logger logger, dispatchcli::DispatchClient cli, base::Deadline deadline = base::kNoDeadline);

  // Up to `count` reachable download nodes for the line with the bind NIC
  // `nic` and address `ip` (either may be empty), for a test of `duration`
  // seconds. "len(nodes) after filter <= 0" when none is reachable.
  base::Result<NodeList> Pull(const std::string& nic, const std::string& ip, int64_t duration, int64_t count) const;

  // Asks by province and area, and when that gives fewer than NodeCount
  // nodes asks again by area alone and takes only that answer. The service's
  // errors come back as they are; "len(nodes) <= 0" when the answer is empty.
  base::Result<NodeList> PullRxNodes(const apitypes::dispatch::SpeedTestReq& baseReq) const;

  // At most `max` of `nodes` that answer the authenticated handshake from
  // the bind address `ip` and device `nic`, in the order they answered.
  NodeList GetReachableNode(const NodeList& nodes, const std::string& ip, const std::string& nic, int64_t max) const;

 private:
  common::Logger logger_;
  dispatchcli::DispatchClient cli_;
  std::shared_ptr<speedtest::Protocol> checker_;
};

puller NewPuller(common::Logger logger, dispatchcli::DispatchClient cli, base::Deadline deadline = base::kNoDeadline);

}  // namespace pullnode
