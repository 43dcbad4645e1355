/*
 * Gets the nodes for a test from a JSON file or from the dispatch service, behind one Puller
 * interface. Pull, shared by both, calls the subclass's PullRawNode and passes the raw nodes to a
 * transformer; callers that want them unchanged call PullRawNode directly. Both sources turn an
 * empty list into an error, so a successful raw pull has at least one node. The two factory
 * functions at the end only store their settings; reading and requesting start with a pull.
 */
#include "puller/puller.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "common/redact.h"
#include "dispatchcli/dispatch_client.h"
#include "dispatchcli/job_id.h"
#include "dispatchcli/sign.h"
#include "jsonread/reader.h"
#include "vantro/sn.h"

namespace puller {
namespace {

// Goes into each dispatch request as it stands, whatever the caller asks for.
constexpr int64_t kBandwidthMb = 100000000;

// Compares each node with the last port kept for its IP, not with all earlier ones: ports 80, 80,
// 81, 80 on one IP come out as 80, 81, 80. The order of the input is kept.
std::vector<NodeInSTResp> dropRepeats(const std::vector<NodeInSTResp>& nodes) {
  std::map<std::string, int> lastPort;
  std::vector<NodeInSTResp> kept;
  for (const NodeInSTResp& n : nodes) {
    // A reference into the map, so the assignment below updates the stored port. An IP seen for
    // the first time starts at 0.
    int& port = lastPort[n.IP];
    if (port == n.Port) continue;
    port = n.Port;
    kept.push_back(n);
  }
  return kept;
}

// The Pull both pullers share.
class transformingPuller : public Puller {
 public:
  explicit transformingPuller(std::shared_ptr<transform::Transformer> tr) : tr_(std::move(tr)) {}

  base::Result<std::vector<Node>> Pull(const dialer::Dialer& dialer, int64_t count, int retry,
                                       const netutil::IpProto& ipProto) override {
    base::Result<std::vector<NodeInSTResp>> nodes = PullRawNode(dialer, count, retry, ipProto);
    if (!nodes.ok()) return nodes.status();
    // Checked only after the pull, so a puller built without a transformer can still serve
    // PullRawNode, and a failed pull reports its own error first.
    if (tr_ == nullptr) return base::Errorf("no transformer for the nodes");
    return tr_->Transform(*nodes);
  }

 private:
  std::shared_ptr<transform::Transformer> tr_;
};

class jsonFileNodePuller : public transformingPuller {
 public:
  jsonFileNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger, std::string file)
      : transformingPuller(std::move(tr)), logger_(std::move(logger)), file_(std::move(file)) {}

  // Ignores the dialer, count, retry and protocol: the file alone decides which nodes come back,
  // and it is read again on each call.
  base::Result<std::vector<NodeInSTResp>> PullRawNode(const dialer::Dialer&, int64_t, int,
                                                      const netutil::IpProto&) override {
    logger_.Infof("direct mode, read spec from %s", file_);
    base::Result<std::vector<NodeInSTResp>> nodes = readNodesFromFileV2(file_);
    if (!nodes.ok()) logger_.Warnf("get node from file(%s) fail :%s", file_, nodes.message());
    // The caller gets the same error whether the file was unreadable, malformed or empty; the
    // cause is only in the warning above.
    if (!nodes.ok() || nodes->empty()) return base::Errorf("len(nodes) <= 0");
    return nodes;
  }

 private:
  const common::Logger logger_;
  const std::string file_;
};

class txNodePuller : public transformingPuller {
 public:
  txNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger, std::string remoteUrl, int64_t durSec)
      : transformingPuller(std::move(tr)),
        logger_(std::move(logger)),
        remoteUrl_(std::move(remoteUrl)),
        durSec_(durSec) {}

  base::Result<std::vector<NodeInSTResp>> PullRawNode(const dialer::Dialer& dialer, int64_t count, int retry,
                                                      const netutil::IpProto& ipProto) override {
    const std::string sn = getsn();
    logger_.Infof("pull tx with sn (%s)", common::Masked(sn));
    const apitypes::dispatch::SpeedTestTxReq req = newRequest(sn, count, ipProto);
    dispatchcli::DispatchClient cli = dispatchcli::NewDispatchClientWithDialer(logger_, remoteUrl_, dialer);
    // The line stops when its test ends: nodes that come later are of no use.
    cli.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(durSec_));
    // The deadline set above is a single point in time, so the attempts share `durSec_` between
    // them and don't each get a fresh allowance.
    const std::vector<NodeInSTResp> nodes = pullNode(cli, req, formatRetry(retry));
    if (nodes.empty()) return base::Errorf("len(nodes) <= 0");
    return nodes;
  }

 private:
  std::string getsn() const {
    base::Result<std::string> sn = vantro::ReadSN(logger_);
    // A serial number that can't be read doesn't stop the pull; the request goes out under the
    // default one.
    return sn.ok() ? *sn : dispatchcli::kDefaultSN;
  }

  // The number of attempts in total, not of repeats after the first: 0 or a negative value gives
  // 1, 2 stays 2, and 9 gives 3.
  static int formatRetry(int retry) { return std::clamp(retry, 1, 3); }

  apitypes::dispatch::SpeedTestTxReq newRequest(const std::string& sn, int64_t count,
                                                const netutil::IpProto& ipProto) const {
    apitypes::dispatch::SpeedTestTxReq req;
    req.SN = sn;
    req.JobID = dispatchcli::NewJobID();
    req.DurationSec = durSec_;
    req.BandwidthMb = kBandwidthMb;
    req.NodeCount = count;
    req.Protocol = "tcp";
    req.CreatedAt = base::UnixNow();
    // With no family asked for, the request names IPv4 explicitly.
    req.IpProto = ipProto.str().empty() ? netutil::kIPv4.str() : ipProto.str();
    req.Type = "not_specific";
    req.CrossArea = true;
    // The signature is made from CreatedAt, so that field has to be set first and must not change
    // afterwards.
    req.Sign = dispatchcli::GenSign(req.CreatedAt);
    return req;
  }

  // The nodes of the first successful attempt, or none.
  std::vector<NodeInSTResp> pullNode(const dispatchcli::DispatchClient& cli,
                                     const apitypes::dispatch::SpeedTestTxReq& req, int attempts) const {
    // Every attempt sends the same request, with the same job ID, time and signature, and the next
    // one follows a failure without a pause here.
    for (int i = 0; i < attempts; ++i) {
      logger_.Infow(base::Sprintf("sending request=%s ...", req.JobID.c_str()), {{"req", common::Redacted(req)}});
      base::Result<std::vector<NodeInSTResp>> nodes = cli.SpeedTestTx(req, apiset::kNewSpeedTestTx);
      // Success with an empty list also ends the attempts; PullRawNode then reports it as an
      // error.
      if (nodes.ok()) {
        logger_.Infow(
            base::Sprintf("sending request=%s succeeded and Get %zu Nodes by area", req.JobID.c_str(), nodes->size()),
            {{"nodes", *nodes}});
        // Moves the list out of the result, so the log call above has to read it first.
        return std::move(*nodes);
      }
      logger_.Infow(base::Sprintf("sending request fail: %s ...", nodes.message().c_str()), {{"req", common::Redacted(req)}});
    }
    return {};
  }

  const common::Logger logger_;
  const std::string remoteUrl_;
  const int64_t durSec_;
};

}  // namespace

// Fails on an unreadable file, on text that doesn't decode and on an empty list, each with its own
// error. Repeats are dropped after the empty check.
base::Result<std::vector<NodeInSTResp>> readNodesFromFileV2(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.status();
  std::vector<NodeInSTResp> nodes;
  base::Status decoded = jsonread::Decode(*text, nodes);
  if (!decoded.ok()) return decoded;
  if (nodes.empty()) return base::Errorf("len(nodes) == 0");
  return dropRepeats(nodes);
}

std::unique_ptr<Puller> NewhjsonFileNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger,
                                               std::string file) {
  return std::make_unique<jsonFileNodePuller>(std::move(tr), std::move(logger), std::move(file));
}

std::unique_ptr<Puller> NewTxNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger,
                                        std::string remoteUrl, int64_t durSec) {
  return std::make_unique<txNodePuller>(std::move(tr), std::move(logger), std::move(remoteUrl), durSec);
}

}  // namespace puller
