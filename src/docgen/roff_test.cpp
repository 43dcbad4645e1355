/*
 * Checks how plain text becomes roff that prints literally, first on single strings through Escape
 * and Markup, then through a whole ManPage. The string tests are tables of input and exact output.
 * The page test compares the complete text, so a changed request order, quoting or line break
 * fails it too.
 */
#include "docgen/roff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace docgen {
namespace {

TEST(RoffTest, EscapeKeepsTextLiteral) {
  struct Case {
    std::string input;
    std::string want;
  };
  // A dot is guarded only where it opens a line, at the start or after a newline, so "one\n.two"
  // changes and "a.b" does not.
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"--json", "\\-\\-json"},
      {"C:\\path", "C:\\epath"},
      {".SH injected", "\\&.SH injected"},
      {"one\n.two", "one\n\\&.two"},
      {"a.b", "a.b"},
      {"'quoted' `ticks`", "\\(aqquoted\\(aq \\(gaticks\\(ga"},
      {"\\fBbold", "\\efBbold"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.input), c.want) << "input: " << c.input;
}

TEST(RoffTest, MarkupSetsBackQuotedSpansInTheFont) {
  struct Case {
    std::string input;
    Font font;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"`<size>` per write", Font::kItalic, "\\fI<size>\\fR per write"},
      {"run `speedtest tx` now", Font::kBold, "run \\fBspeedtest tx\\fR now"},
      {"`a-b` and `c`", Font::kBold, "\\fBa\\-b\\fR and \\fBc\\fR"},
      {"a lone ` stays", Font::kBold, "a lone \\(ga stays"},
      {"support ipv4, ipv6 and \"\"", Font::kItalic, "support ipv4, ipv6 and \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Markup(c.input, c.font), c.want) << "input: " << c.input;
}

TEST(RoffTest, PageTextCannotBecomeARequest) {
  ManPage page("tool-x", 1, "tool 1.0", "User Commands");
  page.Section("NAME");
  page.Paragraph(".SH INJECTED");
  // Item takes roff for both arguments, so the caller escapes the text itself.
  page.Item("\\fB\\-x\\fR", Escape("'quoted start"));
  page.Example(".hidden\nshown");
  EXPECT_EQ(page.str(),
            ".TH \"TOOL\\-X\" 1 \"\" \"tool 1.0\" \"User Commands\"\n"
            ".nh\n"
            ".SH \"NAME\"\n"
            ".PP\n"
            "\\&.SH INJECTED\n"
            ".TP\n"
            "\\fB\\-x\\fR\n"
            "\\(aqquoted start\n"
            ".PP\n"
            ".RS 4\n"
            ".nf\n"
            "\\&.hidden\n"
            "shown\n"
            ".fi\n"
            ".RE\n");
}

}  // namespace
}  // namespace docgen
