/*
 * Checks the finished pages against the same option tables they are generated from. The helpers
 * cut one section out of a page, undo the roff escapes and look for each flag's spellings, usage,
 * kind and default in the plain text, while a separate check reads the raw roff line by line. The
 * speedtest page is tested through a fixture; the node and collector pages are built inside their
 * own tests with a made-up version text.
 */
#include "docgen/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/app.h"
#include "collector/options.h"
#include "docgen/flag_doc.h"
#include "node/options.h"

namespace docgen {
namespace {

// The text a reader sees: font changes and escapes resolved.
std::string Unroff(const std::string& roff) {
  // Covers the font changes and the escapes that Escape and Quoted write. No entry is a prefix of
  // another, so their order does not matter; a new escape in roff.cpp needs an entry here, or text
  // containing it will not be found.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\-", "-"},  {"\\(aq", "'"},
      {"\\(ga", "`"}, {"\\(dq", "\""}, {"\\&", ""}, {"\\e", "\\"},
  };
  std::string text;
  // A single pass from left to right that does not look again at what it has written. That matters
  // for an escaped backslash: "\\e(aq" becomes a backslash followed by "(aq" and is not then taken
  // for a quote.
  for (size_t i = 0; i < roff.size();) {
    bool matched = false;
    for (const auto& [escape, plain] : escapes) {
      if (roff.compare(i, escape.size(), escape) == 0) {
        text += plain;
        i += escape.size();
        matched = true;
        break;
      }
    }
    if (!matched) text += roff[i++];
  }
  return text;
}

// The part of `page` from the request line `start` to the next one of the
// same or a higher level.
std::string Part(const std::string& page, const std::string& start) {
  const size_t begin = page.find(start + "\n");
  if (begin == std::string::npos) return "";
  size_t end = page.find("\n.SH ", begin + 1);
  // A subsection ends at the next .SS or .SH, whichever comes first; a section runs on through its
  // subsections. npos is the largest size_t, so min also gives the right answer when one of the
  // two is not found.
  if (start.rfind(".SS", 0) == 0) end = std::min(end, page.find("\n.SS ", begin + 1));
  return page.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Markup consumes paired back quotes and turns them into font changes, which Unroff drops, so the
// usage text has to lose its quotes before it is compared.
std::string WithoutBackQuotes(std::string text) {
  std::erase(text, '`');
  return text;
}

// Each option shows its spellings, its usage text and its kind and default.
void ExpectDocumented(const std::string& part, const std::vector<cli::Flag>& flags, const std::string& where) {
  const std::string text = Unroff(part);
  for (const cli::Flag& flag : flags) {
    if (flag.hidden) {
      // The space after the name stops a hidden flag from matching a longer visible one: "--bw "
      // is not found in "--bw_percent".
      EXPECT_EQ(text.find(Dashed(flag.name) + " "), std::string::npos) << "input: hidden " << flag.name << where;
      continue;
    }
    for (const std::string& spelling : Spellings(flag)) {
      EXPECT_NE(text.find(spelling), std::string::npos) << "input: " << spelling << where;
    }
    EXPECT_NE(text.find(WithoutBackQuotes(flag.usage)), std::string::npos) << "input: " << flag.name << where;
    // Has to repeat the wording that Described uses in pages.cpp, including ", default ".
    EXPECT_NE(text.find(KindName(flag.kind) + ", default " + DefaultText(flag)), std::string::npos)
        << "input: " << flag.name << where;
  }
}

// Text lines never start a request, and every dash is an escaped minus.
void ExpectWellFormed(const std::string& page) {
  // The requests the page code writes. Each is a dot and two letters, so the first three
  // characters of a line identify it.
  const std::set<std::string> requests = {".TH", ".nh", ".SH", ".SS", ".PP", ".TP", ".br", ".RS", ".RE", ".nf", ".fi"};
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // Roff takes a single quote at the start of a line as a control character too, so a text line
    // that begins with either one fails unless it is a listed request.
    if (line.starts_with(".") || line.starts_with("'")) {
      EXPECT_TRUE(requests.contains(line.substr(0, 3))) << "input: " << line;
      continue;
    }
    for (size_t at = line.find('-'); at != std::string::npos; at = line.find('-', at + 1)) {
      // The test for at > 0 comes first, so a dash in the first column fails the check instead of
      // reading before the line.
      EXPECT_TRUE(at > 0 && line[at - 1] == '\\') << "input: " << line;
    }
  }
}

// Members are initialised in the order they are declared, so app_ has to stay above page_, which
// is built from it.
class SpeedtestPageTest : public testing::Test {
 protected:
  const cli::App app_ = cmd::NewApp(nullptr, nullptr);
  const std::string page_ = SpeedtestPage(app_);
};

TEST_F(SpeedtestPageTest, IsWellFormedWithEverySection) {
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "GLOBAL OPTIONS", "OPTIONS", "FILES",
                              "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(page_.find(std::string(".SH \"") + section + "\"\n"), std::string::npos) << "input: " << section;
  }
  ExpectWellFormed(page_);
}

TEST_F(SpeedtestPageTest, DocumentsEveryOptionOfEveryCommand) {
  ExpectDocumented(Part(page_, ".SH \"GLOBAL OPTIONS\""), app_.flags, " (global)");
  // Makes a newly added command fail here until the tests are looked at again; another test takes
  // rx by its index.
  ASSERT_EQ(app_.commands.size(), 2u);
  for (const cli::Command& command : app_.commands) {
    const std::string part = Part(page_, ".SS \"speedtest " + command.name + "\"");
    ASSERT_FALSE(part.empty()) << "input: " << command.name;
    ExpectDocumented(part, OwnFlags(command, app_), " in " + command.name);
    EXPECT_NE(Unroff(Part(page_, ".SH \"COMMANDS\"")).find(command.name), std::string::npos)
        << "input: " << command.name;
  }
}

TEST_F(SpeedtestPageTest, OwnFlagsLeaveOutOnlyTheAppendedGlobals) {
  for (const cli::Command& command : app_.commands) {
    // Own flags and globals have to add up to the full table, so a command's own flag that
    // OwnFlags dropped by mistake would show as a smaller sum.
    EXPECT_EQ(OwnFlags(command, app_).size() + app_.flags.size(), command.flags.size()) << "input: " << command.name;
  }
}

TEST_F(SpeedtestPageTest, NamesTheEnvironmentAndTheFilesTheDefaultsRead) {
  const std::string environment = Unroff(Part(page_, ".SH \"ENVIRONMENT\""));
  for (const char* variable : {"SPEEDTEST_SETTINGS", "SPEEDTEST_HOST_ROOT", "https_proxy", "HTTPS_PROXY",
                               "http_proxy", "no_proxy"}) {
    EXPECT_NE(environment.find(variable), std::string::npos) << "input: " << variable;
  }
  const cli::Command& rx = app_.commands[1];
  ASSERT_EQ(rx.name, "rx");
  for (const Override& o : RxOverrides()) {
    // An item puts its tag on one line and its text on the next, hence the newline between the
    // variable and the words.
    EXPECT_NE(environment.find(o.variable + "\nin place of --" + o.option), std::string::npos)
        << "input: " << o.variable;
    const bool known =
        std::any_of(rx.flags.begin(), rx.flags.end(), [&](const cli::Flag& f) { return f.name == o.option; });
    EXPECT_TRUE(known) << "input: " << o.variable << " names no rx option " << o.option;
  }
  const std::string files = Unroff(Part(page_, ".SH \"FILES\""));
  // The k8s_network.json path is not written out in pages.cpp; it gets there from the default of
  // rx's --networkV2Json, so this also covers that lookup.
  for (const char* file : {"/etc/speedtest/settings.json", "/etc/korvel/k8s_network.json", "/proc/net/dev",
                           "/etc/mestra/miner_sn"}) {
    EXPECT_NE(files.find(file), std::string::npos) << "input: " << file;
  }
}

TEST(NodePageTest, DocumentsEveryOptionAndHidesTheHiddenOnes) {
  const std::vector<cli::Flag> flags = node::Flags();
  const std::string page = NodePage(flags, "9.9.9\nBuild Time: today");
  ExpectWellFormed(page);
  ExpectDocumented(Part(page, ".SH \"OPTIONS\""), flags, " (node)");
  // The closing quote right after 9.9.9 shows that the build time from the second line of the
  // version was cut off.
  EXPECT_NE(page.find("\"speedtest 9.9.9\""), std::string::npos);
}

TEST(CollectorPageTest, DocumentsEveryOption) {
  const std::vector<cli::Flag> flags = collector::Flags();
  const std::string page = CollectorPage(flags, "9.9.9\nBuild Time: today");
  ExpectWellFormed(page);
  // Passes the complete table, so any hidden flag in it is checked for absence as well.
  ExpectDocumented(Part(page, ".SH \"OPTIONS\""), flags, " (collector)");
  EXPECT_NE(page.find("\"speedtest 9.9.9\""), std::string::npos);
}

}  // namespace
}  // namespace docgen
