/*
 * Checks the SN readers against fake hosts, each built from a small map of paths to file contents.
 * The tables pin down the source order, the untrimmed results and which error survives when no
 * source is valid. ReadSN and GetSN take no path, so the FakeHost is set up before each call and
 * stays in scope through it.
 */
#include "vantro/sn.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/host_paths.h"
#include "testing_util/fake_host.h"

namespace vantro {
namespace {

using Files = testing_util::HostFiles;
using testing_util::Describe;
using testing_util::FakeHost;

// Pairs of files fix the order and the fall-through: "A_B" has its underscore but only 3 bytes, so
// the next source's "K_2222" wins, while "ABCD" is long enough but lacks the underscore. A host
// name gets its dash turned into an underscore, and its newline survives.
TEST(ReadSN, TakesTheFirstValidSourceUntrimmed) {
  struct Case {
    Files files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"/etc/mestra/miner_sn", " ABC_123 \n"}}, " ABC_123 \n"},
      {{{"/etc/mestra/miner_sn", "A_B\n"}}, "A_B\n"},  // the newline counts towards the 4 bytes
      {{{"/etc/mestra/miner_sn", "A_B"}, {"/etc/korvel/.efuse_sn", "K_2222"}}, "K_2222"},
      {{{"/etc/mestra/miner_sn", "ABCD"}, {"/tmp/.efuse_sn", "T_3333"}}, "T_3333"},
      {{{"/tmp/.efuse_sn", "T_3333"}, {"/etc/korvel/hostname", "node-7"}}, "T_3333"},
      {{{"/etc/korvel/hostname", "node-7"}}, "ZUNO_node_7"},
      {{{"/etc/korvel/hostname", "node-7\n"}, {"/tmp/miner_sn", "X_4444"}}, "ZUNO_node_7\n"},
      {{{"/tmp/miner_sn", "X_4444\n"}}, "X_4444\n"},
  };
  for (const auto& c : cases) {
    FakeHost host(c.files);
    const auto sn = ReadSN();
    ASSERT_TRUE(sn.ok()) << "input: " << Describe(c.files) << " error: " << sn.message();
    EXPECT_EQ(*sn, c.want) << "input: " << Describe(c.files);
  }
}

TEST(ReadSN, FailsWithTheLastSourcesError) {
  struct Case {
    Files files;
    // Matched as a suffix, so the text ahead of it, which can vary with the fake host's location,
    // does not matter.
    std::string want_error_end;
  };
  const std::vector<Case> cases = {
      {{}, "root's/tmp/miner_sn: No such file or directory"},
      {{{"/etc/mestra/miner_sn", "A_B"}, {"/tmp/miner_sn", "ABCD"}}, "sn invaild: ABCD"},
  };
  for (const auto& c : cases) {
    FakeHost host(c.files);
    const auto sn = ReadSN();
    ASSERT_FALSE(sn.ok()) << "input: " << Describe(c.files);
    EXPECT_TRUE(sn.message().ends_with(c.want_error_end)) << "input: " << Describe(c.files) << " error: " << sn.message();
  }
}

TEST(ReadSN, WarnsWhenTheUnderscoreIsMissing) {
  FakeHost host(Files{{"/etc/mestra/miner_sn", "ABCD"}});
  std::vector<std::string> lines;
  // The sink holds `lines` by reference, so the vector has to outlive the logger; each view is
  // copied into a string of its own.
  const auto log = common::NewLogger(common::Level::kDebug, [&lines](std::string_view l) { lines.emplace_back(l); });
  const auto sn = readSN(host.Path("/etc/mestra/miner_sn"), log);
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(sn.message(), "sn invaild: ABCD");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"SN not have _")"), std::string::npos) << lines[0];
}

// Only one file counts here: a valid SN in /etc/mestra/miner_sn still gives "unknown", while an
// empty /tmp/.efuse_sn gives "" because cat succeeds.
TEST(GetSN, PrintsTmpEfuseSNUnchanged) {
  struct Case {
    Files files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"/tmp/.efuse_sn", "SN_1\n"}}, "SN_1\n"},
      {{{"/tmp/.efuse_sn", "AB"}}, "AB"},  // not validated
      {{{"/tmp/.efuse_sn", ""}}, ""},
      {{{"/etc/mestra/miner_sn", "M_1111"}}, "unknown"},
      {{{"/tmp/.efuse_sn/inner", "x"}}, "unknown"},  // a directory: cat fails
  };
  for (const auto& c : cases) {
    FakeHost host(c.files);
    EXPECT_EQ(GetSN(), c.want) << "input: " << Describe(c.files);
  }
}

}  // namespace
}  // namespace vantro
