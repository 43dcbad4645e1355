/*
 * Checks the form of the defaults, how a file is laid over them, which files are refused and with
 * what message, and the replacement of the settings in force. The file tests go through LoadFile
 * on temporary paths and leave the process's settings alone. The last test does change them
 * through Install, and puts the defaults back.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "testing_util/temp_dir.h"

namespace settings {
namespace {

TEST(SettingsTest, DefaultsStayOffTheNetworkAndHaveTheirForms) {
  const Settings s = Defaults();
  for (const std::string& host : {s.node_detect_host, s.first_report_host, s.second_report_host,
                                  s.cdn_host, s.ping_host}) {
    // The .invalid top-level domain is reserved so that it never resolves, which keeps a default
    // host from reaching a real one.
    EXPECT_TRUE(host.ends_with(".invalid")) << host;
  }
  EXPECT_NE(s.report_url.find(".invalid/o_iaas_line_network_bandwidth"), std::string::npos);
  EXPECT_EQ(s.sn_salt.size(), 32u);
  EXPECT_EQ(s.dispatch_salt.size(), 10u);
  EXPECT_EQ(s.cdn_key.size(), 32u);
  EXPECT_EQ(s.cdn_base_url.size(), 46u);
  // An ASSERT, because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(s.download_urls.size(), 15u);
  EXPECT_EQ(s.download_urls[4], s.download_urls[11]);
}

TEST(SettingsTest, MissingFileMeansDefaults) {
  testing_util::TempDir dir;
  auto loaded = LoadFile(dir.path() + "/none.json");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->report_url, Defaults().report_url);
}

TEST(SettingsTest, FileOverridesOnlyTheKeysItGives) {
  testing_util::TempDir dir;
  const std::string path = dir.Write("s.json", R"({"report_url": "http://127.0.0.1:9/r",
      "ping_host": "127.0.0.1", "download_urls": ["http://127.0.0.1/a"], "event_loops": 3})");
  auto loaded = LoadFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->report_url, "http://127.0.0.1:9/r");
  EXPECT_EQ(loaded->ping_host, "127.0.0.1");
  // One URL, not sixteen: the list in the file takes the place of the 15 defaults.
  EXPECT_EQ(loaded->download_urls, std::vector<std::string>{"http://127.0.0.1/a"});
  EXPECT_EQ(loaded->event_loops, 3u);
  EXPECT_EQ(loaded->sn_salt, Defaults().sn_salt);
}

TEST(SettingsTest, InvalidFilesAreErrorsThatKeepSecretsOut) {
  struct Case {
    std::string content;
    std::string error_part;
  };
  // For event_loops, 257 is one above the bound, while -1, 2.5 and "4" already fail on their type.
  const std::vector<Case> cases = {
      {"{", "not valid JSON"},
      {"[]", "one JSON object"},
      {R"({"sn_salt": 5})", "\"sn_salt\" must be a text"},
      {R"({"download_urls": "x"})", "array of texts"},
      {R"({"download_urls": [1]})", "array of texts"},
      {R"({"sn_sal": "0123"})", "unknown key \"sn_sal\""},
      {R"({"event_loops": -1})", "\"event_loops\" must be a whole number from 0 to 256"},
      {R"({"event_loops": 2.5})", "\"event_loops\" must be a whole number"},
      {R"({"event_loops": 257})", "\"event_loops\" must be a whole number"},
      {R"({"event_loops": "4"})", "\"event_loops\" must be a whole number"},
  };
  testing_util::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("bad.json", c.content);
    auto loaded = LoadFile(path);
    ASSERT_FALSE(loaded.ok()) << c.content;
    EXPECT_NE(loaded.message().find(c.error_part), std::string::npos) << c.content << " -> " << loaded.message();
  }
  // The JSON library keeps object keys sorted, so cdn_key has already been applied when
  // dispatch_salt fails; the message must still not contain it.
  const std::string path = dir.Write("salt.json", R"({"cdn_key": "s3cr3t", "dispatch_salt": 1})");
  auto loaded = LoadFile(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message().find("s3cr3t"), std::string::npos);
}

TEST(SettingsTest, UnreadableFileIsAnError) {
  testing_util::TempDir dir;
  auto loaded = LoadFile(dir.path());  // a directory: even root cannot read it as a file
  ASSERT_FALSE(loaded.ok());
  // A directory must not pass for a missing file, which would quietly give the defaults; the
  // system's own error text is passed on.
  EXPECT_NE(loaded.message().find("Is a directory"), std::string::npos) << loaded.message();
}

TEST(SettingsTest, InstallReplacesTheCurrentSettings) {
  Settings s = Defaults();
  s.ping_host = "127.0.0.1";
  Install(s);
  EXPECT_EQ(Current().ping_host, "127.0.0.1");
  // The settings are shared by the whole process, so later tests in the same run would otherwise
  // see the changed host.
  Install(Defaults());
}

}  // namespace
}  // namespace settings
