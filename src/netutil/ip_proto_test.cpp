/*
 * Checks that the accepted family texts pass and that a refused text is still handed back, then
 * ties the constants to those texts.
 */
#include "netutil/ip_proto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netutil {
namespace {

TEST(IpProtoTest, StringToIpProto) {
  struct Case {
    std::string input;
    std::string want_error;  // empty: valid
  };
  // Upper case and a trailing space are refused, as nothing is trimmed or folded before the
  // comparison.
  const std::vector<Case> cases = {
      {"ipv4", ""},
      {"ipv6", ""},
      {"", ""},
      {"IPV4", "not support ip proto:IPV4"},
      {"ipv4 ", "not support ip proto:ipv4 "},
      {"tcp", "not support ip proto:tcp"},
  };
  for (const Case& c : cases) {
    const IpProtoResult got = StringToIpProto(c.input);
    // The value comes back even when it is not valid.
    EXPECT_EQ(got.proto.str(), c.input) << "input: \"" << c.input << "\"";
    EXPECT_EQ(got.status.message(), c.want_error) << "input: \"" << c.input << "\"";
    EXPECT_EQ(got.proto.IsValid().message(), c.want_error) << "input: \"" << c.input << "\"";
  }
}

TEST(IpProtoTest, ConstantsAreTheValidValues) {
  EXPECT_EQ(StringToIpProto("ipv4").proto, kIPv4);
  EXPECT_EQ(StringToIpProto("ipv6").proto, kIPv6);
  EXPECT_EQ(StringToIpProto("").proto, kIPAny);
  // A default IpProto holds the empty text and so equals no preference.
  EXPECT_EQ(IpProto(), kIPAny);
}

}  // namespace
}  // namespace netutil
