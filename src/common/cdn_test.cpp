/*
 * Tests the URL signature against fixed digests and ReqSN against SN files written below a
 * temporary host root. Both run without a network, since RedirectLookup is not exercised here.
 */
#include "common/cdn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host_paths.h"
#include "testing_util/scoped_settings.h"
#include "testing_util/temp_dir.h"

namespace common {
namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
// "http://", a 38-character host and "/": 46 characters.
constexpr char kBase[] = "http://cdn-lb.speedtest-objects.example.inval/";

class GetAuthenticationURLTest : public ::testing::Test {
 private:
  // The digests expected below hold for this key only, so changing kKey means computing all of
  // them again.
  const testing_util::ScopedSettings settings_{[](settings::Settings& s) { s.cdn_key = kKey; }};
};

TEST_F(GetAuthenticationURLTest, SignsThePathWithKeyAndHexTime) {
  struct Case {
    std::string url;
    int64_t now;
    std::string want;
  };
  const std::string base = kBase;
  // kBase alone is 46 characters, so its signed path is just "/". The time 1700000000 is 6553f100
  // in hex, and 0 is a plain "0" without padding.
  const std::vector<Case> cases = {
      {base + "st/4f1c2e.bin", 1700000000,
       base + "st/4f1c2e.bin?sign=5fced730ec3eec7e084233f0dc5a738b&t=6553f100"},
      {base, 1700000000, base + "?sign=a21a6521bd062ba412cd4dc121506efd&t=6553f100"},
      {base + "a", 0, base + "a?sign=f9ff94244717eb1f227d52307cc7193e&t=0"},
      // Shorter than a CDN URL: the signed path is empty.
      {"http://short/x", 1700000000, "http://short/x?sign=eeb539417e20049b7815b46b96f88e7d&t=6553f100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAuthenticationURL(c.url, c.now), c.want) << "input: " << c.url << " at " << c.now;
  }
}

TEST(ReqSN, DropsTheFileLineBreaksAndRefusesWhatAHeaderCannotCarry) {
  struct Case {
    std::string file;
    std::string want;  // "" when it must be refused
  };
  const std::vector<Case> cases = {
      {"SN_cdn_42", "SN_cdn_42"},
      {"SN_cdn_42\n", "SN_cdn_42"},
      {"SN_cdn_42\r\n", "SN_cdn_42"},
      {"SN_cdn_42\n\n", "SN_cdn_42"},
      {"SN_cdn_42\r\nX-Injected: 1", ""},
      {"SN_\x01" "cdn_42", ""},
  };
  testing_util::TempDir host;
  base::SetHostRoot(host.path());
  for (const Case& c : cases) {
    host.Write("tmp/.efuse_sn", c.file);
    const base::Result<std::string> sn = ReqSN();
    // Only trailing line breaks are trimmed, so one in the middle survives and has to be refused.
    if (c.want.empty()) {
      ASSERT_FALSE(sn.ok()) << "input: " << c.file;
      EXPECT_TRUE(sn.message().ends_with("which the \"req_sn\" header cannot carry")) << sn.message();
      // "cdn" stands in the middle of the SN, beyond the two characters that masking leaves at
      // each end.
      EXPECT_EQ(sn.message().find("cdn"), std::string::npos) << "the SN stays masked: " << sn.message();
      continue;
    }
    // A failed result shows its message in the comparison instead of being dereferenced.
    EXPECT_EQ(sn.ok() ? *sn : sn.message(), c.want) << "input: " << c.file;
  }
  base::SetHostRoot("");
}

}  // namespace
}  // namespace common
