// Node list files read by puller::readNodesFromFileV2. An accepted list
// keeps no node whose port repeats the last port kept for its IP (0 before
// the first), so it may come back empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "memory_file.h"
#include "puller/puller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::MemoryFile file(data, size);
  const auto nodes = puller::readNodesFromFileV2(file.path());
  if (!nodes.ok()) return 0;
  std::map<std::string, int> last_port;
  for (const puller::NodeInSTResp& node : *nodes) {
    int& port = last_port[node.IP];
    if (port == node.Port) std::abort();
    port = node.Port;
    (void)node.String();
  }
  return 0;
}
