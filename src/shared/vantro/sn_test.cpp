/*
 * Checks the SN lookup, from the order of the files down to reading a single one. A FakeHost
 * supplies the files and has to stay alive while they are read.
 */
#include "shared/vantro/sn.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/host_paths.h"
#include "testing_util/fake_host.h"

namespace shared::vantro {
namespace {

using Files = testing_util::HostFiles;
using testing_util::Describe;
using testing_util::FakeHost;

TEST(GetSN, TakesTheFirstFileCatPrintsVerbatim) {
  struct Case {
    Files files;
    std::string want;
  };
  // The rows with two files show which one wins, and the newlines and spaces in the wanted texts
  // show that nothing is trimmed.
  const std::vector<Case> cases = {
      {{{"/tmp/.efuse_sn", "T_1\n"}, {"/etc/korvel/hostname", "node-7"}}, "T_1\n"},
      {{{"/etc/korvel/hostname", "node-7"}, {"/etc/korvel/.efuse_sn", "K_2"}}, "node-7"},
      {{{"/etc/korvel/hostname", "node-7\n"}}, "node-7\n"},
      {{{"/etc/korvel/.efuse_sn", " K_2 "}, {"/tmp/miner_sn", "M_3"}}, " K_2 "},
      {{{"/tmp/miner_sn", "AB"}}, "AB"},
      {{{"/tmp/.efuse_sn", ""}, {"/tmp/miner_sn", "M_3"}}, ""},  // empty is an SN here
      {{{"/etc/mestra/miner_sn", "M_1111"}}, "default_amd64"},   // not one of this reader's files
      {{}, "default_amd64"},
  };
  for (const auto& c : cases) {
    FakeHost host(c.files);
    EXPECT_EQ(GetSN(), c.want) << "input: " << Describe(c.files);
  }
}

TEST(ReadSN, FailsWhenNoFileCanBePrinted) {
  // The inner file makes /tmp/miner_sn a directory, which `cat` cannot print. The three earlier
  // paths are absent, so the message comes from this last one.
  FakeHost host(Files{{"/tmp/miner_sn/inner", "x"}});
  const auto sn = readSN();
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(sn.message(), "exit status 1");
}

TEST(ReadSNFromFile, ReturnsStdoutOrTheShellsFailure) {
  FakeHost host(Files{{"/data/sn", "S_1\r\n\tx"}, {"/data/dir/f", ""}});
  struct Case {
    std::string path;
    bool ok;
    std::string want;
  };
  // Paths go through host.Path() here because readSNFromFile, unlike readSN, does not map them. In
  // the last row the semicolon must stay part of the file name: run as a second command, `echo`
  // would exit with 0 and the read would succeed.
  const std::vector<Case> cases = {
      {host.Path("/data/sn"), true, "S_1\r\n\tx"},
      {host.Path("/data/dir/f"), true, ""},
      {host.Path("/data/missing"), false, "exit status 1"},
      {host.Path("/data/dir"), false, "exit status 1"},
      {host.Path("/data/sn; echo injected"), false, "exit status 1"},
  };
  for (const auto& c : cases) {
    const auto sn = readSNFromFile(c.path);
    ASSERT_EQ(sn.ok(), c.ok) << "input: " << c.path;
    EXPECT_EQ(sn.ok() ? *sn : sn.message(), c.want) << "input: " << c.path;
  }
}

}  // namespace
}  // namespace shared::vantro
