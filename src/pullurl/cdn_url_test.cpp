/*
 * Checks generated URLs by their shape, their spread of lengths and the characters they use, with
 * samples large enough that random variation should not matter.
 */
#include "pullurl/cdn_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace pullurl {
namespace {

TEST(AssembleCdnUrl, BaseFollowedByARandomPath) {
  const std::string base = settings::Current().cdn_base_url;
  for (const int64_t count : {-1, 0, 1, 4, 2000}) {
    const std::vector<std::string> urls = AssembleCdnUrl(count);
    ASSERT_EQ(urls.size(), static_cast<size_t>(std::max<int64_t>(count, 0))) << "input: " << count;
    std::map<size_t, int> lengths;
    for (const std::string& url : urls) {
      ASSERT_EQ(url.substr(0, base.size()), base) << "input: " << count;
      const std::string path = url.substr(base.size());
      EXPECT_GE(path.size(), 6u) << "input: " << count << ", " << path;
      EXPECT_LE(path.size(), 19u) << "input: " << count << ", " << path;
      EXPECT_EQ(path.find_first_not_of(kCdnAlphabet), std::string::npos) << "input: " << count << ", " << path;
      ++lengths[path.size()];
    }
    // Only the 2000-URL run is big enough to judge how lengths are distributed; the smaller counts
    // check shape alone.
    if (count < 2000) continue;
    // Draws of 0 to 6 all give 6: seven times as likely as any other length.
    EXPECT_EQ(lengths.size(), 14u) << "input: " << count;
    // Of 20 equally likely draws, 7 give length 6, so about 700 of 2000 paths have it against
    // about 100 for another length. Half of 700 leaves a wide margin.
    const int sixes = lengths[6];
    lengths.erase(6);
    for (const auto& [length, seen] : lengths) {
      EXPECT_LT(seen, sixes / 2) << "input: " << count << ", length " << length;
    }
  }
}

TEST(AssembleCdnUrl, UsesTheWholeAlphabet) {
  std::string seen;
  // At six characters or more per path, 500 URLs give at least 3000 draws over 62 characters, so a
  // missing one is very unlikely.
  for (const std::string& url : AssembleCdnUrl(500)) seen += url.substr(settings::Current().cdn_base_url.size());
  for (const char c : kCdnAlphabet) EXPECT_NE(seen.find(c), std::string::npos) << "input: " << c;
}

}  // namespace
}  // namespace pullurl
