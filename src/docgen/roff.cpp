/*
 * Turns plain text into roff and collects the lines of a man page. Escape is the base: InFont,
 * Markup and Quoted all run their text through it, so their results must not be escaped a second
 * time. ManPage methods append to one string through Raw, and what they write cannot be changed
 * afterwards.
 */
#include "docgen/roff.h"

#include <cctype>

namespace docgen {
namespace {

std::string FontStart(Font font) { return font == Font::kBold ? "\\fB" : "\\fI"; }

// A macro argument in double quotes; roff has no escape for '"' inside one.
std::string Quoted(std::string_view text) {
  std::string escaped = Escape(text);
  std::string out = "\"";
  // Runs after Escape, which leaves double quotes alone; the other way round, the backslash of
  // \(dq would itself be escaped.
  for (char c : escaped) out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out + "\"";
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // The zero-width \& keeps a leading dot from being read as a request. A leading single quote
    // needs no such guard, as it is replaced below.
    if (line_start && c == '.') out += "\\&";
    line_start = c == '\n';
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";  // groff would print a typographic quote
        break;
      case '`':
        out += "\\(ga";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Markup(std::string_view text, Font font) {
  std::string out;
  for (;;) {
    const size_t open = text.find('`');
    // Without an opening quote, close becomes npos as well, and the rest is plain text. An
    // unpaired quote is therefore printed as it is.
    const size_t close = open == std::string_view::npos ? open : text.find('`', open + 1);
    if (close == std::string_view::npos) return out + Escape(text);
    out += Escape(text.substr(0, open)) + InFont(text.substr(open + 1, close - open - 1), font);
    text.remove_prefix(close + 1);
  }
}

std::string InFont(std::string_view text, Font font) { return FontStart(font) + Escape(text) + "\\fR"; }

ManPage::ManPage(std::string_view name, int section, std::string_view source, std::string_view manual) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Raw(".TH " + Quoted(upper) + " " + std::to_string(section) + " \"\" " + Quoted(source) + " " + Quoted(manual));
  Raw(".nh");  // option names and paths must not be hyphenated
}

void ManPage::Section(std::string_view title) { Raw(".SH " + Quoted(title)); }

void ManPage::Subsection(std::string_view title) { Raw(".SS " + Quoted(title)); }

void ManPage::Paragraph(std::string_view text) {
  Raw(".PP");
  Raw(Markup(text, Font::kBold));
}

void ManPage::Item(std::string_view tag_roff, std::string_view text_roff) {
  Raw(".TP");
  // .TP takes the next input line as the tag, so tag_roff must be a single line.
  Raw(tag_roff);
  Raw(text_roff);
}

void ManPage::Example(std::string_view lines) {
  Raw(".PP");
  Raw(".RS 4");
  Raw(".nf");
  Raw(Escape(lines));
  Raw(".fi");
  Raw(".RE");
}

void ManPage::Raw(std::string_view roff) {
  roff_ += roff;
  roff_ += '\n';
}

}  // namespace docgen
