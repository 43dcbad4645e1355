// Where the upload test gets its server nodes: a node list file or the
// dispatch service, asked through the tested line. Pullers hold only their
// settings; each pull starts afresh, so one puller may serve many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apitypes/dispatch.h"
#include "apitypes/node.h"
#include "base/status.h"
#include "common/logger.h"
#include "dialer/dialer.h"
#include "netutil/ip_proto.h"
#include "transform/transform.h"

namespace puller {

using apitypes::dispatch::NodeInSTResp;
using apitypes::node::Node;

class Puller {
 public:
  virtual ~Puller() = default;
  // PullRawNode, then the puller's Transformer.
  virtual base::Result<std::vector<Node>> Pull(const dialer::Dialer& dialer, int64_t count, int retry,
                                               const netutil::IpProto& ipProto) = 0;
  // At least one node, or "len(nodes) <= 0" (the causes are only logged).
  virtual base::Result<std::vector<NodeInSTResp>> PullRawNode(const dialer::Dialer& dialer, int64_t count, int retry,
                                                              const netutil::IpProto& ipProto) = 0;
};

// Reads the node list file at `path` (a JSON array of node entries) and
// drops repeats: a node whose port equals the last port kept for its IP (0
// for an IP not seen yet). "len(nodes) == 0" for an empty array; read and
// decoding errors as they come.
base::Result<std::vector<NodeInSTResp>> readNodesFromFileV2(const std::string& path);

// The nodes of the list file `file`; PullRawNode's arguments are ignored.
// `tr` may be null when Pull is not used.
std::unique_ptr<Puller> NewhjsonFileNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger,
                                               std::string file);

// Upload nodes from the dispatch service for a test of `durSec` seconds,
// asked through the dialer given to each pull, with up to `retry` attempts
// (clamped to 1..3) that all end within `durSec` seconds of the pull's start. `remoteUrl` is the dispatch root, empty for the
// default. `tr` may be null when Pull is not used.
std::unique_ptr<Puller> NewTxNodePuller(std::shared_ptr<transform::Transformer> tr, common::Logger logger,
                                        std::string remoteUrl, int64_t durSec);

}  // namespace puller
