/*
 * Compares GenSign with digests computed independently by the openssl command, under a fixed salt
 * installed for each test.
 */
#include "dispatchcli/sign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "settings/settings.h"
#include "testing_util/program.h"

namespace dispatchcli {
namespace {

constexpr char kTestSalt[] = "t3st5alt0x";

class GenSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Settings s = settings::Defaults();
    s.dispatch_salt = kTestSalt;
    settings::Install(s);
  }
  // Installed settings outlive the test, so the defaults go back in for whatever runs next.
  void TearDown() override { settings::Install(settings::Defaults()); }
};

// MD5 of the signed text by the openssl command line.
std::string OpensslMD5(const std::string& text) {
  // The text travels in an environment variable and is printed with '%s', so the shell interprets
  // none of it and no newline enters the digest.
  const auto run = testing_util::RunProgram({"/bin/sh", "-c", "printf '%s' \"$T\" | openssl dgst -md5 -r"},
                                            {{"T", text}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // With -r the digest comes first on the line, as 32 hex characters.
  return run.out.substr(0, 32);
}

TEST_F(GenSignTest, IsSaltedMD5FollowedByHexTime) {
  struct Case {
    int64_t created_at;
    std::string hex;
  };
  // A negative time keeps its minus sign in both the decimal and the hex part.
  const std::vector<Case> cases = {
      {0, "0"},
      {255, "ff"},
      {1700000000, "6553f100"},
      {INT64_MAX, "7fffffffffffffff"},
      {-255, "-ff"},
  };
  for (const auto& c : cases) {
    const std::string want = OpensslMD5(std::string(kTestSalt) + "|" + std::to_string(c.created_at)) + c.hex;
    EXPECT_EQ(GenSign(c.created_at), want) << "input: " << c.created_at;
  }
}

TEST_F(GenSignTest, IsFortyCharactersForTheCurrentTime) {
  const int64_t now = base::UnixNow();
  // 32 digest characters plus 8 hex digits, which holds for times from 0x10000000 to 0xffffffff.
  EXPECT_EQ(GenSign(now).size(), 40u);
}

}  // namespace
}  // namespace dispatchcli
