/*
 * Splits each text and compares either the two parts or the exact error, then joins the parts
 * again to show that the round trip restores the input.
 */
#include "netutil/host_port.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netutil {
namespace {

TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    std::string input;
    std::string host;
    std::string port;
    std::string want_error;  // empty: success
  };
  // Host and port may each be empty: ":80" and "[::1]:" both split. The failures cover each error
  // text, with the missing port reached by three routes: no colon, nothing after the bracket, and
  // something other than a colon there.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"[2001:db8::1]:8080", "2001:db8::1", "8080", ""},
      {"node.example:http", "node.example", "http", ""},
      {":80", "", "80", ""},
      {"[::1]:", "::1", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x80", "", "", "address [::1]x80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"2001:db8::1:80", "", "", "address 2001:db8::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected bracket in address"},
  };
  for (const Case& c : cases) {
    const base::Result<HostPort> got = SplitHostPort(c.input);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.status().message(), c.want_error) << "input: " << c.input;
      // A failed result has no parts to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << "input: " << c.input << ": " << got.message();
    EXPECT_EQ(got->host, c.host) << "input: " << c.input;
    EXPECT_EQ(got->port, c.port) << "input: " << c.input;
    if (!c.host.empty()) {
      EXPECT_EQ(JoinHostPort(got->host, got->port), c.input) << "input: " << c.input;
    }
  }
}

}  // namespace
}  // namespace netutil
