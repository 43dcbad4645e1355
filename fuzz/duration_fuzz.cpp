// Duration texts as the `tx` command's second argument and the download
// command's `duration` option give them to base::ParseDuration. A text that
// reads without a sign must read the same after "+" and negated after "-".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parsed = base::ParseDuration(text);
  if (!parsed.ok() || text.starts_with('+') || text.starts_with('-')) return 0;
  const auto plus = base::ParseDuration("+" + text);
  const auto minus = base::ParseDuration("-" + text);
  if (!plus.ok() || *plus != *parsed) std::abort();
  if (!minus.ok() || *minus != -*parsed) std::abort();
  return 0;
}
