/*
 * Runs the SN lookup against a fake host whose files each case lists. The tests cover the order of
 * the sources, the trimming and checks on a single file, the host-name form and the error left
 * when no source succeeds. Log lines are captured where a warning or the masking of the SN is part
 * of the behaviour.
 */
#include "auth/sn.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/host_paths.h"
#include "testing_util/captured_log.h"
#include "testing_util/fake_host.h"

namespace auth {
namespace {

using Files = testing_util::HostFiles;
using testing_util::Describe;
using testing_util::FakeHost;

using testing_util::CapturedLog;

TEST(GetSNFromFile, TakesTheFirstValidSourceInOrder) {
  struct Case {
    Files files;
    std::string want;
  };
  // A source that exists but fails the checks is passed over like a missing one: "A_B" has 3 bytes
  // and "ABCD" no underscore, so the search goes on. The host-name form is not checked, so an
  // empty hostname file yields "ZUNO_" and hides a valid /tmp/miner_sn.
  const std::vector<Case> cases = {
      {{{"/etc/mestra/miner_sn", " ABC_123 \n"}}, "ABC_123"},
      {{{"/etc/mestra/miner_sn", "\tAB_C\t"}}, "\tAB_C\t"},  // only spaces and newlines are cut
      {{{"/etc/mestra/miner_sn", "AB_1\r\n"}}, "AB_1\r"},
      {{{"/etc/mestra/miner_sn", "M_1111"}, {"/etc/korvel/.efuse_sn", "K_2222"}}, "M_1111"},
      {{{"/etc/mestra/miner_sn", "A_B"}, {"/etc/korvel/.efuse_sn", "K_2222"}}, "K_2222"},
      {{{"/etc/mestra/miner_sn", "ABCD"}, {"/tmp/.efuse_sn", "T_3333"}}, "T_3333"},
      {{{"/tmp/.efuse_sn", "T_3333"}, {"/etc/korvel/hostname", "node-7"}}, "T_3333"},
      {{{"/etc/korvel/hostname", "node-7"}}, "ZUNO_node_7"},
      {{{"/etc/korvel/hostname", ""}, {"/tmp/miner_sn", "X_4444"}}, "ZUNO_"},
      {{{"/tmp/miner_sn", " X_4444\n"}}, "X_4444"},
      {{{"/etc/mestra/miner_sn", "A_B"}, {"/tmp/miner_sn", "ABCD"}}, "unknow"},
      {{}, "unknow"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so files of one row cannot answer for the next.
    FakeHost host(c.files);
    EXPECT_EQ(GetSNFromFile(), c.want) << "input: " << Describe(c.files);
  }
}

TEST(ReadSN, RejectsShortTextsAndTextsWithoutUnderscore) {
  struct Case {
    std::string content;
    std::string want_error;
    bool warns;
  };
  // Only "ABCD" warns, because the length test comes before the search for "_". The last row is
  // trimmed to nothing, which leaves the error text without an SN.
  const std::vector<Case> cases = {
      {"A_B", "sn invaild: A_B", false},
      {" A_B \n", "sn invaild: A_B", false},
      {"ABCD", "sn invaild: ABCD", true},
      {"\n\n  ", "sn invaild: ", false},
  };
  for (const auto& c : cases) {
    FakeHost host(Files{{"/etc/mestra/miner_sn", c.content}});
    CapturedLog log;
    const auto sn = readSN(host.Path("/etc/mestra/miner_sn"), log.logger());
    ASSERT_FALSE(sn.ok()) << "input: " << c.content;
    EXPECT_EQ(sn.message(), c.want_error) << "input: " << c.content;
    EXPECT_EQ(log.Has("warn", "SN not have _"), c.warns) << "input: " << c.content;
  }
}

// Masked: the SN proves the device to the dispatch service.
TEST(ReadSN, LogsTheAcceptedSNMasked) {
  FakeHost host(Files{{"/etc/mestra/miner_sn", "ABC_123\n"}});
  CapturedLog log;
  const auto sn = readSN(host.Path("/etc/mestra/miner_sn"), log.logger());
  ASSERT_TRUE(sn.ok()) << sn.message();
  EXPECT_EQ(*sn, "ABC_123");
  // One star for each of the 7 characters of ABC_123, while the returned value above stays
  // unmasked.
  EXPECT_TRUE(log.Has("info", "SN is*******"));
}

TEST(ReadSN, PassesOnTheReadError) {
  FakeHost host;
  const auto sn = readSN(host.Path("/etc/mestra/miner_sn"));
  ASSERT_FALSE(sn.ok());
  // The text names the path under the fake host's root, as the reader was given it, and comes
  // through readSN unchanged.
  EXPECT_EQ(sn.message(), "open " + host.Path("/etc/mestra/miner_sn") + ": No such file or directory");
}

TEST(GetZUNOSN, JoinsTheDashSeparatedPartsUntrimmed) {
  struct Case {
    std::string hostname;
    std::string want;
  };
  // Each dash becomes its own underscore, so "-a--b-" keeps its doubled and outer ones; a final
  // newline stays in the SN.
  const std::vector<Case> cases = {
      {"edge-01-a", "ZUNO_edge_01_a"},
      {"edge-01-a\n", "ZUNO_edge_01_a\n"},
      {"", "ZUNO_"},
      {"-a--b-", "ZUNO__a__b_"},
      {"plain", "ZUNO_plain"},
  };
  for (const auto& c : cases) {
    FakeHost host(Files{{"/etc/korvel/hostname", c.hostname}});
    const auto sn = getZUNOSN();
    ASSERT_TRUE(sn.ok()) << "input: " << c.hostname << " error: " << sn.message();
    EXPECT_EQ(*sn, c.want) << "input: " << c.hostname;
  }
}

TEST(GetZUNOSN, FailsWithoutHostnameFile) {
  FakeHost host;
  EXPECT_FALSE(getZUNOSN().ok());
}

TEST(SearchSN, ReturnsTheLastSourcesErrorWhenAllFail) {
  // Only the last source exists, and its text is too short. The error must therefore be the one
  // from CheckSN, not that of a file missing earlier in the list.
  FakeHost host(Files{{"/tmp/miner_sn", "AB"}});
  const auto sn = SearchSN([](const std::string& path) { return readSN(path); });
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(sn.message(), "sn invaild: AB");
}

}  // namespace
}  // namespace auth
