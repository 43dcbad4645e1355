#include "build/build.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace build {
namespace {

// The version output prints these as they are, so their form is part of it.
TEST(BuildTest, ValuesHaveTheirPrintedForm) {
  EXPECT_FALSE(Version.empty());
  EXPECT_TRUE(std::regex_match(std::string(DateStr), std::regex(R"(\d{2}/\d{2}/\d{4})")))
      << "DateStr: " << DateStr;
  EXPECT_TRUE(std::regex_match(std::string(GitHash), std::regex("[0-9a-f]{7}")))
      << "GitHash: " << GitHash;
}

}  // namespace
}  // namespace build
