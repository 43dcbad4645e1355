// Settings files read by settings::LoadFile.
#include <cstddef>
#include <cstdint>

#include "memory_file.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The result is discarded, so only a crash, hang or sanitizer report fails an input.
  const fuzz::MemoryFile file(data, size);
  (void)settings::LoadFile(file.path());
  return 0;
}
