// Transformer: turns dispatch node entries into plain server nodes for the
// pullers' Pull. Implementations are stateless and thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "apitypes/dispatch.h"
#include "apitypes/node.h"
#include "base/status.h"

namespace transform {

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual base::Result<std::vector<apitypes::node::Node>> Transform(
      const std::vector<apitypes::dispatch::NodeInSTResp>& nodes) = 0;
};

// Keeps each entry's Node and drops its bandwidth limit.
std::shared_ptr<Transformer> NewNodeTransformer();

}  // namespace transform
