/*
 * Pins the exact masked text, so a change to the length limit, to the number of characters kept or
 * to the key match fails a comparison here.
 */
#include "common/redact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(MaskedTest, KeepsOnlyTheEndsOfLongSecrets) {
  // "SN_12345" has eight characters and is starred whole; "SN_123456" has nine and keeps two at
  // each end around five stars. The pair guards both sides of the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"A_1", "***"},
      {"SN_12345", "********"},
      {"SN_123456", "SN*****56"},
      {"00112233445566778899aabbccddeeff", "00****************************ff"},
  };
  for (const auto& [secret, want] : cases) EXPECT_EQ(Masked(secret), want) << "input: " << secret;
}

TEST(RedactedTest, MasksSnAndSignAtAnyDepth) {
  const nlohmann::ordered_json request = {
      {"sn", "DEVICE_SN_01"},
      {"jobid", "job-1"},
      {"sign", "0123456789abcdef0123456789abcdef"},
      {"nodes", {{{"sn", "NODE_SN_0001"}, {"port", 9000}}}},
      {"nested", {{"sign", "ffffeeeeddddcccc"}}},
  };
  const nlohmann::ordered_json want = {
      {"sn", "DE********01"},
      {"jobid", "job-1"},
      {"sign", "01****************************ef"},
      {"nodes", {{{"sn", "NO********01"}, {"port", 9000}}}},
      {"nested", {{"sign", "ff************cc"}}},
  };
  EXPECT_EQ(Redacted(request), want);
}

TEST(RedactedTest, LeavesOtherValuesAlone) {
  // A numeric "sn" stays a number, "snic" shows that a key must match whole, and inside "list" the
  // two words are values, not keys.
  const nlohmann::ordered_json value = {{"sn", 12}, {"snic", "eth0"}, {"list", {"sn", "sign"}}};
  EXPECT_EQ(Redacted(value), value);
}

}  // namespace
}  // namespace common
