// Report bodies as speedtest-collector reads them from anyone on its
// network. An accepted record can be true; a refusal names where and what
// went wrong in a few words and never quotes the body, since it is logged
// and answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/report.h"

namespace {

constexpr int64_t kNow = 1700000000;
constexpr size_t kLongestReason = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto records = collector::ParseReport(body, kNow);
  if (!records.ok()) {
    if (records.message().size() > kLongestReason) std::abort();
    return 0;
  }
  for (const types::ExternalNicInfo& r : *records) {
    if (r.StartTime > r.EndTime || r.EndTime > kNow + 86400 || r.AppBps < 0 || r.ExpBps < 0) std::abort();
  }
  return 0;
}
