// Size texts as the command line and the download options give them to
// units::ParseSize, and the accepted sizes through the human formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "units/size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const base::Result<units::Size> parsed = units::ParseSize(text);
  if (!parsed.ok()) return 0;
  // The pattern has no sign, so no text reads as a negative size.
  if (parsed->bits() < 0) std::abort();
  (void)parsed->BinaryHumanSize(-1);
  (void)parsed->DecimalHumanSize(2);
  (void)parsed->NetHumanSize(-1);
  return 0;
}
