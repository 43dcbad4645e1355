/*
 * Gets download nodes for one line in two stages. Pull fills in a request, with a default SN if
 * the host has none, and hands it to PullRxNodes, which adds the selectors from the environment
 * and asks the dispatch service once or twice. The answer then goes through GetReachableNode,
 * which drops the nodes the line cannot reach. An error or an empty list at either stage ends the
 * pull.
 */
#include "pullnode/puller.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "checker/reachable.h"
#include "common/redact.h"
#include "dispatchcli/job_id.h"
#include "protocols/tcpsafe/tcp_safe_protocol.h"
#include "pullnode/selectors.h"
#include "vantro/sn.h"

namespace pullnode {
namespace {

constexpr int64_t kBandwidthMb = 100000000;

}  // namespace

// The checker takes the member logger_, as the parameter has been moved from by then. This relies
// on logger_ being declared before checker_.
puller::puller(common::Logger logger, dispatchcli::DispatchClient cli, base::Deadline deadline)
    : logger_(std::move(logger)), cli_(std::move(cli)), checker_(tcpsafe::NewProtocol(logger_, deadline)) {}

base::Result<NodeList> puller::Pull(const std::string& nic, const std::string& ip, int64_t duration,
                                    int64_t count) const {
  base::Result<std::string> sn = vantro::ReadSN(logger_);
  if (!sn.ok()) {
    logger_.Warnf("host has no sn, we will use default(%s), err(%s)", dispatchcli::kDefaultSN, sn.message());
    sn = std::string(dispatchcli::kDefaultSN);
  }
  apitypes::dispatch::SpeedTestReq req;
  req.SN = *sn;
  req.JobID = dispatchcli::NewJobID();
  req.DurationSec = duration;
  req.BandwidthMb = kBandwidthMb;
  req.NodeCount = count;
  req.Protocol = "tcp";
  req.CreatedAt = base::UnixNow();
  base::Result<NodeList> nodes = PullRxNodes(req);
  if (!nodes.ok()) return nodes.status();
  NodeList reachable = GetReachableNode(*nodes, ip, nic, count);
  if (reachable.empty()) return base::Errorf("len(nodes) after filter <= 0");
  return reachable;
}

base::Result<NodeList> puller::PullRxNodes(const apitypes::dispatch::SpeedTestReq& baseReq) const {
  apitypes::dispatch::SpeedTestRxReq req;
  // Copies the shared base part in one step; the fields below exist only in the download request.
  static_cast<apitypes::dispatch::SpeedTestReq&>(req) = baseReq;
  req.TargetType = "minmax";
  req.NodeMinCount = 0;
  req.NodeMaxCount = baseReq.NodeCount;
  req.Greedy = true;
  req.Type = GetType();
  req.Province = GetProvince();
  req.Area = GetArea();
  // Points into req.JobID, so that field must not change while the pointer is in use. Changing the
  // province below leaves it alone.
  const char* jobID = req.JobID.c_str();
  logger_.Infow(base::Sprintf("sending request=%s ...", jobID), {{"req", common::Redacted(req)}});
  base::Result<NodeList> nodes = cli_.SpeedtestRx(req, apiset::kSpeedTestRx);
  if (!nodes.ok()) return nodes.status();
  logger_.Infow(base::Sprintf("request=%s succeeded and Get %zu Nodes by province and area", jobID, nodes->size()),
                {{"nodes", *nodes}});
  // With 10 wanted and 4 received, the second answer replaces the first, even if it holds only 2.
  // With 0 wanted there is no second request.
  if (static_cast<int64_t>(nodes->size()) < baseReq.NodeCount) {
    // The first call signed `req`: the retry carries the same signature.
    req.Province = "not_specific";
    nodes = cli_.SpeedtestRx(req, apiset::kSpeedTestRx);
    if (!nodes.ok()) return nodes.status();
    logger_.Infow(base::Sprintf("request=%s succeeded and Get %zu Nodes by area", jobID, nodes->size()),
                  {{"nodes", *nodes}});
  }
  // Checked last, so it covers an empty first answer when no nodes were wanted as well as an empty
  // second one.
  if (nodes->empty()) return base::Errorf("len(nodes) <= 0");
  return nodes;
}

NodeList puller::GetReachableNode(const NodeList& nodes, const std::string& ip, const std::string& nic,
                                  int64_t max) const {
  return checker::FilterReachable(nodes, max, [&](const NodeInSTResp&, const std::string& address) {
    const base::Status reached = checker_->IsReachable(ip, address, nic, netutil::kIPAny);
    if (reached.ok()) return true;
    logger_.Errorf("Unreachable: [ %s ] or [ %s ] to [ %s ]: %s", ip, nic, address, reached.message());
    return false;
  });
}

puller NewPuller(common::Logger logger, dispatchcli::DispatchClient cli, base::Deadline deadline) {
  return puller(std::move(logger), std::move(cli), deadline);
}

}  // namespace pullnode
