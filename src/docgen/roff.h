// Manual pages in the man(7) macros: escaping of plain text and a writer
// for the few requests a page needs. Escape and Markup are thread-safe; a
// ManPage belongs to one thread while it is written.
#pragma once

#include <string>
#include <string_view>

namespace docgen {

enum class Font { kBold, kItalic };

// `text` as roff that prints it literally: backslashes, dashes, quotes and
// a '.' or '\'' opening a line cannot act as roff syntax.
std::string Escape(std::string_view text);

// Like Escape, and every span written between back quotes is set in `font`
// without its quotes: "`<size>` per write" becomes "\fI<size>\fR per write".
std::string Markup(std::string_view text, Font font);

// `text` escaped and set in `font`.
std::string InFont(std::string_view text, Font font);

class ManPage {
 public:
  // The title line: the page's name and section, the footer's source and
  // the header's manual name.
  ManPage(std::string_view name, int section, std::string_view source, std::string_view manual);

  // Arguments are plain text unless their name ends in `_roff`.
  void Section(std::string_view title);
  // One line as given, for what the other requests do not cover.
  void Raw(std::string_view roff);
  void Subsection(std::string_view title);
  // Back-quoted spans in prose are literal words: set in bold.
  void Paragraph(std::string_view text);
  // A tagged paragraph: the tag on its own line, `text` indented below it.
  void Item(std::string_view tag_roff, std::string_view text_roff);
  // Lines shown as written, in a fixed-width indented block.
  void Example(std::string_view lines);

  const std::string& str() const { return roff_; }

 private:
  std::string roff_;
};

}  // namespace docgen
