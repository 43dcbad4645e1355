/*
 * Turns the parser's option records into the texts and lists that the generated documents are
 * built from. The functions return new values and leave the tables as they are.
 */
#include "docgen/flag_doc.h"

#include <algorithm>
#include <cstddef>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <variant>

namespace docgen {

std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

std::vector<std::string> Spellings(const cli::Flag& flag) {
  std::vector<std::string> spellings = {Dashed(flag.name)};
  for (const std::string& alias : flag.aliases) spellings.push_back(Dashed(alias));
  return spellings;
}

std::string KindName(cli::FlagKind kind) {
  switch (kind) {
    case cli::FlagKind::kString:
      return "string";
    case cli::FlagKind::kInt:
      return "int";
    case cli::FlagKind::kInt64:
      return "int64";
    case cli::FlagKind::kFloat64:
      return "float64";
    case cli::FlagKind::kBool:
      return "bool";
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when a new kind is not handled.
  return "";
}

std::string DefaultText(const cli::Flag& flag) {
  std::ostringstream text;
  // The type held in the variant decides, not flag.kind. std::quoted also escapes inner quotes and
  // backslashes.
  if (const auto* s = std::get_if<std::string>(&flag.value)) {
    text << std::quoted(*s);
  } else if (const auto* b = std::get_if<bool>(&flag.value)) {
    text << (*b ? "true" : "false");
  } else {
    std::visit([&text](const auto& v) { text << v; }, flag.value);
  }
  return text.str();
}

std::string Placeholder(const cli::Flag& flag) {
  if (flag.kind == cli::FlagKind::kBool) return "";
  const size_t open = flag.usage.find('`');
  // When there is no back quote, close becomes npos as well, so one test covers a missing first or
  // second quote. For "write to `file`" open is 9 and close 14, which gives the 4 characters from
  // 10.
  const size_t close = open == std::string::npos ? open : flag.usage.find('`', open + 1);
  if (close == std::string::npos) return KindName(flag.kind);
  return flag.usage.substr(open + 1, close - open - 1);
}

std::vector<cli::Flag> OwnFlags(const cli::Command& command, const cli::App& app) {
  const auto same_name = [](const cli::Flag& a, const cli::Flag& b) { return a.name == b.name; };
  // Compares the tail of the command's list with the global options by name: with 7 flags and 2
  // global ones, the last 2 are compared and the first 5 returned. The size test comes first, as
  // stepping back further than the list is long would be undefined.
  const bool appended = command.flags.size() >= app.flags.size() &&
                        std::equal(app.flags.begin(), app.flags.end(),
                                   command.flags.end() - static_cast<std::ptrdiff_t>(app.flags.size()), same_name);
  if (!appended) return command.flags;
  return {command.flags.begin(), command.flags.end() - static_cast<std::ptrdiff_t>(app.flags.size())};
}

std::vector<cli::Flag> Visible(const std::vector<cli::Flag>& flags) {
  std::vector<cli::Flag> visible;
  std::copy_if(flags.begin(), flags.end(), std::back_inserter(visible), [](const cli::Flag& f) { return !f.hidden; });
  return visible;
}

}  // namespace docgen
