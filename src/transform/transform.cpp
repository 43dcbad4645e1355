/*
 * Hides a stateless node converter behind the Transformer interface.
 */
#include "transform/transform.h"

namespace transform {
namespace {

class nodeTransformer : public Transformer {
 public:
  base::Result<std::vector<apitypes::node::Node>> Transform(
      const std::vector<apitypes::dispatch::NodeInSTResp>& nodes) override {
    // The range constructor converts entries in order; empty input gives an empty, successful
    // result.
    return std::vector<apitypes::node::Node>(nodes.begin(), nodes.end());
  }
};

}  // namespace

std::shared_ptr<Transformer> NewNodeTransformer() { return std::make_shared<nodeTransformer>(); }

}  // namespace transform
