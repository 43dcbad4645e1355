// Outputs of `ping` read by droppacker::Droppacker::parseDrop: a loss
// figure has at most three digits, so at most 9.99 times the pings sent are
// counted lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "droppacker/droppacker.h"

namespace {

constexpr int64_t kSendPerTest = 100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never started: no ping runs.
  static const droppacker::Droppacker prober("", kSendPerTest);
  const auto lost = prober.parseDrop(std::string(reinterpret_cast<const char*>(data), size));
  if (lost.ok() && (*lost < 0 || *lost > 999 * kSendPerTest / 100)) std::abort();
  return 0;
}
