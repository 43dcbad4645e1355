// Answer bodies of the dispatch service, decoded into both node list
// answers the dispatch client reads, then written to a log the way the
// client and the pullers log them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/dispatch.h"
#include "common/logger.h"
#include "jsonread/reader.h"

namespace {

using apitypes::dispatch::NodeInSTResp;

const common::Logger& Log() {
  // A zero sampling window lets every entry through to be written.
  static const common::Logger log =
      common::NewLogger(common::Level::kDebug, [](std::string_view) {}, std::chrono::seconds(0));
  return log;
}

void UseNodes(const std::vector<NodeInSTResp>& nodes) {
  for (const NodeInSTResp& node : nodes) (void)node.String();
  Log().Infow("nodes", {{"nodes", nodes}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Log().Debugf("resp of api=%s: %s", "fuzz", body);

  apitypes::dispatch::SpeedTestResp rx;
  if (jsonread::Decode(body, rx).ok()) UseNodes(rx.Nodes);
  apitypes::dispatch::SpeedTestTxResp tx;
  if (jsonread::Decode(body, tx).ok()) UseNodes(tx.Result.Data);
  return 0;
}
