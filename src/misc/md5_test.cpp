/*
 * Checks MD5 twice over: against fixed pairs of text and digest, and against the openssl command
 * line run on the same bytes.
 */
#include "misc/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing_util/program.h"
#include "testing_util/temp_dir.h"

namespace misc {
namespace {

TEST(MD5, MatchesReferenceVectors) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5(c.input), c.want) << "input: " << c.input;
  }
}

TEST(MD5, HashesEveryByteIncludingNul) {
  // The length is given because a string built from the bare literal would stop at the NUL, after
  // two characters.
  const std::string input("k3\0v9|\xff\x80 tail\n", 13);
  testing_util::TempDir dir;
  const std::string file = dir.Write("input.bin", input);
  const auto run = testing_util::RunProgram({"/bin/sh", "-c", "openssl dgst -md5 -r \"$F\""}, {{"F", file}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // With -r openssl prints the digest before the file name, so the first 32 characters of its
  // output are the hexadecimal to compare.
  EXPECT_EQ(MD5(input), run.out.substr(0, 32));
}

}  // namespace
}  // namespace misc
