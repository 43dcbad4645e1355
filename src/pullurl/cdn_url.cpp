/*
 * Builds each URL as the configured base plus a path from randomPath, which draws its length and
 * characters from the random source that AssembleCdnUrl reseeds beforehand.
 */
#include "pullurl/cdn_url.h"

#include <algorithm>
#include <chrono>

#include "base/random.h"
#include "settings/settings.h"

namespace pullurl {
namespace {

std::string randomPath() {
  // Short draws are raised to the minimum, which makes it the common length.
  const int64_t length = std::max(base::RandomInt(0, kMaxCdnPath), kMinCdnPath);
  std::string path;
  for (int64_t i = 0; i < length; ++i) {
    path += kCdnAlphabet[base::RandomInt(0, static_cast<int64_t>(kCdnAlphabet.size()) - 1)];
  }
  return path;
}

}  // namespace

std::vector<std::string> AssembleCdnUrl(int64_t count) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The 0 to 99 offset is drawn from the generator's old state, so two calls that read the same
  // clock value can still get different seeds.
  base::SeedRandom(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() +
                                         base::RandomInt(0, 99)));
  const std::string base = settings::Current().cdn_base_url;
  std::vector<std::string> urls;
  for (int64_t i = 0; i < count; ++i) urls.push_back(base + randomPath());
  return urls;
}

}  // namespace pullurl
