/*
 * Turns the data of an app, its commands and their options into plain-text help pages on a stream.
 * Each page starts with NAME and USAGE sections, with a generated usage line where none is given,
 * and goes on to a table of options. For the table each visible option becomes a row of names and
 * description, and the rows are collected before printing because the column width depends on the
 * longest one.
 */
#include "cli/help.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

namespace cli {
namespace {

constexpr const char* kIndent = "   ";
constexpr size_t kColumnGap = 3;

struct Usage {
  std::string placeholder;  // the word in back quotes, or empty
  std::string text;         // the usage without the back quotes
};

// Takes the first pair of back quotes: "stat `<interval>` second" gives the placeholder
// "<interval>" and the text "stat <interval> second". Without a closing quote the usage is kept as
// it is.
Usage SplitUsage(const std::string& usage) {
  const size_t open = usage.find('`');
  // If there is no opening quote, `close` becomes npos too, so one test below covers both cases.
  const size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
  if (close == std::string::npos) return {"", usage};
  std::string text = usage;
  // The later quote goes first; erasing the opening one would shift the index of the closing one.
  text.erase(close, 1);
  text.erase(open, 1);
  return {usage.substr(open + 1, close - open - 1), text};
}

std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// Repeats the placeholder after each name, as in "--name <who>, -n <who>". Booleans get none,
// since they take no separate argument.
std::string Names(const Flag& flag, const std::string& placeholder) {
  const std::string value =
      flag.kind == FlagKind::kBool ? "" : " " + (placeholder.empty() ? "value" : placeholder);
  std::string names = Dashed(flag.name) + value;
  for (const std::string& alias : flag.aliases) names += ", " + Dashed(alias) + value;
  return names;
}

// Empty texts and false booleans are left unsaid; numbers always show.
std::string DefaultNote(const Flag& flag) {
  std::ostringstream note;
  switch (flag.kind) {
    case FlagKind::kString:
      // std::quoted adds the quotes and escapes those inside the text, so 32KB is shown as
      // (default: "32KB").
      if (const auto& s = std::get<std::string>(flag.value); !s.empty()) note << std::quoted(s);
      break;
    case FlagKind::kInt:
    case FlagKind::kInt64:
      // Both integer kinds store their value as int64_t.
      note << std::get<int64_t>(flag.value);
      break;
    case FlagKind::kFloat64:
      note << std::get<double>(flag.value);
      break;
    case FlagKind::kBool:
      if (std::get<bool>(flag.value)) note << "true";
      break;
  }
  return note.str().empty() ? "" : " (default: " + note.str() + ")";
}

// Rows of two columns, the first padded to the widest.
using Rows = std::vector<std::pair<std::string, std::string>>;

// With left texts of 2 and 10 characters the width is 10, and the shorter is followed by 10 + 3 -
// 2 = 11 spaces. The subtraction can't wrap, because no left text is longer than `width`. Rows
// without a right text end without padding.
void WriteRows(const Rows& rows, std::ostream& out) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out << kIndent << left;
    if (!right.empty()) out << std::string(width + kColumnGap - left.size(), ' ') << right;
    out << "\n";
  }
}

// Indents after every line break in the body, so a text of several lines, such as the version,
// stays aligned under its title.
void WriteSection(const std::string& title, const std::string& body, std::ostream& out) {
  out << title << ":\n" << kIndent;
  for (char c : body) {
    out << c;
    if (c == '\n') out << kIndent;
  }
  out << "\n\n";
}

void WriteOptions(const std::string& title, const std::vector<Flag>& flags, std::ostream& out) {
  Rows rows;
  for (const Flag& flag : flags) {
    // Skipped before the row is made, so a hidden option doesn't widen the column either.
    if (flag.hidden) continue;
    const Usage usage = SplitUsage(flag.usage);
    rows.emplace_back(Names(flag, usage.placeholder), usage.text + DefaultNote(flag));
  }
  out << title << ":\n";
  WriteRows(rows, out);
}

}  // namespace

void WriteAppHelp(const App& app, const std::vector<Flag>& flags, std::ostream& out) {
  WriteSection("NAME", app.usage.empty() ? app.name : app.name + " - " + app.usage, out);
  WriteSection("USAGE",
               app.usage_text.empty()
                   ? app.name + " [global options] command [options] [arguments...]"
                   : app.usage_text,
               out);
  if (!app.version.empty()) WriteSection("VERSION", app.version, out);
  Rows commands;
  for (const Command& command : app.commands) commands.emplace_back(command.name, command.usage);
  // `help` is not among app.commands, so its row is added by hand.
  commands.emplace_back(kHelpCommand, "show the help of the app, or of the command named after it");
  out << "COMMANDS:\n";
  WriteRows(commands, out);
  out << "\n";
  WriteOptions("GLOBAL OPTIONS", flags, out);
}

void WriteProgramHelp(const App& app, const std::vector<Flag>& flags, const std::vector<HelpSection>& more,
                      std::ostream& out) {
  WriteSection("NAME", app.usage.empty() ? app.name : app.name + " - " + app.usage, out);
  WriteSection("USAGE", app.usage_text.empty() ? app.name + " [options]" : app.usage_text, out);
  WriteOptions("OPTIONS", flags, out);
  for (const HelpSection& section : more) {
    // The options table ends without a blank line, unlike a section, so one is put in here.
    out << "\n";
    WriteSection(section.title, section.body, out);
  }
}

void WriteCommandHelp(const App& app, const Command& command, const std::vector<Flag>& flags,
                      std::ostream& out) {
  const std::string full_name = app.name + " " + command.name;
  WriteSection("NAME", command.usage.empty() ? full_name : full_name + " - " + command.usage, out);
  WriteSection(
      "USAGE",
      command.usage_text.empty() ? full_name + " [options] [arguments...]" : command.usage_text,
      out);
  WriteOptions("OPTIONS", flags, out);
}

}  // namespace cli
