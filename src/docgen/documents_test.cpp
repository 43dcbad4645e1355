/*
 * Checks that the generated documents hold no secret, that a text which would publish one is
 * refused, and that the example settings file loads back with the same values and private
 * permissions. The documents are built from the programs' real option tables, so a new option with
 * a revealing default is caught as well.
 */
#include "docgen/documents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/app.h"
#include "collector/options.h"
#include "node/options.h"
#include "testing_util/temp_dir.h"

namespace docgen {
namespace {

// Kept apart from the table in documents.cpp, so a secret dropped there is still looked for here.
// A new secret belongs in both.
std::vector<std::string> SecretValues(const settings::Settings& s) { return {s.sn_salt, s.dispatch_salt, s.cdn_key}; }

TEST(DocumentsTest, NoDocumentHoldsASecret) {
  const settings::Settings defaults = settings::Defaults();
  const base::Result<std::vector<Document>> documents =
      Documents(cmd::NewApp(nullptr, nullptr), node::Flags(), collector::Flags(), defaults);
  ASSERT_TRUE(documents.ok()) << documents.message();
  ASSERT_EQ(documents->size(), 5u);
  for (const Document& d : *documents) {
    for (const std::string& secret : SecretValues(defaults)) {
      // find reports an empty string at position 0 of any text, so an empty secret would fail the
      // next check for the wrong reason.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(d.content.find(secret), std::string::npos) << "input: " << d.file_name;
    }
  }
}

TEST(DocumentsTest, RefusesAPageThatWouldPublishASecret) {
  settings::Settings s = settings::Defaults();
  // Hides the key inside a setting that is not secret itself, which reaches the manual page as an
  // option's default.
  s.report_url = "http://collector.invalid/?key=" + s.cdn_key;
  settings::Install(s);  // the report_url option's default comes from the settings
  const base::Result<std::vector<Document>> documents = Documents(cmd::NewApp(nullptr, nullptr), node::Flags(), collector::Flags(), s);
  // Restored before the assertions, because a failing ASSERT leaves the function at once.
  settings::Install(settings::Defaults());
  ASSERT_FALSE(documents.ok());
  // The example settings file carries the same URL, but speedtest.1 is checked first and so is the
  // one named.
  EXPECT_NE(documents.message().find("speedtest.1"), std::string::npos) << documents.message();
  EXPECT_NE(documents.message().find("cdn_key"), std::string::npos) << documents.message();
  EXPECT_EQ(documents.message().find(s.cdn_key), std::string::npos) << "the error must not show the secret";
}

TEST(DocumentsTest, SettingsExampleReadsBackAndStaysPrivate) {
  const std::vector<std::pair<std::string, std::string settings::Settings::*>> texts = {
      {"report_url", &settings::Settings::report_url},
      {"dispatch_root", &settings::Settings::dispatch_root},
      {"node_detect_host", &settings::Settings::node_detect_host},
      {"first_report_host", &settings::Settings::first_report_host},
      {"second_report_host", &settings::Settings::second_report_host},
      {"cdn_base_url", &settings::Settings::cdn_base_url},
      {"cdn_host", &settings::Settings::cdn_host},
      {"ping_host", &settings::Settings::ping_host},
  };
  // Values unlike the defaults: reading the file back starts from the defaults.
  settings::Settings written;
  // Each value differs from the others, so two swapped members would show, and its quotes have to
  // survive JSON escaping: report_url holds report_url "value".
  for (const auto& [key, member] : texts) written.*member = key + " \"value\"";
  written.download_urls = {"http://a.invalid/1", "http://b.invalid/2"};
  written.event_loops = 3;

  const testing_util::TempDir dir;
  ASSERT_TRUE(WriteDocuments({{"settings.json.example", SettingsExample(written), true}, {"page.1", "page", false}},
                             dir.path())
                  .ok());
  const std::string path = dir.path() + "/settings.json.example";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The exact mode holds under any umask because WriteFile sets
  // it with fchmod.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/page.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const base::Result<settings::Settings> read = settings::LoadFile(path);
  ASSERT_TRUE(read.ok()) << read.message();
  for (const auto& [key, member] : texts) EXPECT_EQ((*read).*member, written.*member) << "input: " << key;
  // The secrets keep their built-in values.
  EXPECT_EQ(SecretValues(*read), SecretValues(settings::Defaults()));
  EXPECT_EQ(read->download_urls, written.download_urls);
  EXPECT_EQ(read->event_loops, written.event_loops);
}

}  // namespace
}  // namespace docgen
