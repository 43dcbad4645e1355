// Network description files read by networkparser::NetworkRecord::Init, and
// the lines the commands take out of an accepted one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "memory_file.h"
#include "networkparser/network_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::MemoryFile file(data, size);
  networkparser::NetworkRecord record = networkparser::NewNetworkRecord();
  if (!record.Init(file.path()).ok()) return 0;
  std::ostringstream messages;
  (void)record.GetNics(messages);
  (void)record.GetNicBwsForSpeedtest();
  (void)record.GetFirstLineNic();
  return 0;
}
