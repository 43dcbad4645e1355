/*
 * Parses an argument list into option values that start at their defaults. Parse walks the list
 * from the front and hands each option to ParseOption, which moves the shared index past the
 * option and, where needed, its value. The first positional argument or "--" stops the walk; the
 * rest is stored as it is, then scanned for arguments that name a known option. The first error
 * ends parsing, and options read before it keep their new values.
 */
#include "cli/flag_set.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <utility>

namespace cli {
namespace {

struct ValueOrReason {
  std::optional<FlagValue> value;
  const char* reason = "";
};

ValueOrReason ParseInt(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped to let "+5" read as 5.
  if (first != last && *first == '+') ++first;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) return {std::nullopt, "out of range"};
  // from_chars stops at the first character it cannot use: for "12x" it reads 12 and end points at
  // the x, so the text is refused. Empty text fails through ec.
  if (ec != std::errc() || end != last) return {std::nullopt, "not an integer"};
  return {n};
}

ValueOrReason ParseFloat(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  double x = 0;
  const auto [end, ec] = std::from_chars(first, last, x);
  if (ec == std::errc::result_out_of_range) return {std::nullopt, "out of range"};
  if (ec != std::errc() || end != last) return {std::nullopt, "not a number"};
  return {x};
}

ValueOrReason ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return {true};
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return {false};
  }
  return {std::nullopt, "not a boolean"};
}

// Shared by the const and the mutable lookup.
template <typename Flags>
auto FindIn(Flags& flags, const std::string& name) {
  // The first match wins when two options share a name or alias. The pointer goes into the vector
  // and holds until that is resized.
  const auto it = std::find_if(flags.begin(), flags.end(),
                               [&](const ParsedFlag& f) { return f.flag.IsNamed(name); });
  return it == flags.end() ? nullptr : &*it;
}

// A lone "-" is positional, but "-5" counts as an option, so a negative number as first positional
// argument needs "--" before it.
bool LooksLikeOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// An option argument without its one or two leading dashes.
std::string Body(const std::string& arg) { return arg.substr(arg[1] == '-' ? 2 : 1); }

ValueOrReason ParseValue(FlagKind kind, const std::string& text) {
  switch (kind) {
    case FlagKind::kString:
      return {text};
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return ParseInt(text);
    case FlagKind::kFloat64:
      return ParseFloat(text);
    case FlagKind::kBool:
      return ParseBool(text);
  }
  return {std::nullopt, "unknown kind"};
}

}  // namespace

FlagSet::FlagSet(const std::vector<Flag>& flags) {
  for (const Flag& flag : flags) flags_.push_back({flag, flag.value, false});
}

const ParsedFlag* FlagSet::Find(const std::string& name) const { return FindIn(flags_, name); }

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  bool ended = false;  // by "--", which makes what follows positional on purpose
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Tested before LooksLikeOption, which also accepts "--"; ParseOption would then refuse it as
    // bad syntax.
    if (arg == "--") {
      ++next;
      ended = true;
      break;
    }
    if (!LooksLikeOption(arg)) break;
    if (base::Status s = ParseOption(args, &next); !s.ok()) return s;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  for (const std::string& arg : args_) {
    if (ended || !LooksLikeOption(arg)) continue;
    const std::string body = Body(arg);
    // With the options count and fast, the rest "a --count=2 --nope" adds just "--count=2": the
    // name is cut at the equals sign, and nope is not known.
    if (Find(body.substr(0, body.find('='))) != nullptr) late_.push_back(arg);
  }
  return {};
}

base::Status FlagSet::ParseOption(const std::vector<std::string>& args, size_t* next) {
  const std::string& arg = args[(*next)++];
  const std::string body = Body(arg);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return base::Errorf("bad flag syntax: %s", arg.c_str());
  }
  // The first equals sign splits, so "--label=a=b" gives label the value "a=b". Without one, eq is
  // npos and substr takes the whole body as the name.
  const size_t eq = body.find('=');
  const std::string name = body.substr(0, eq);
  ParsedFlag* flag = FindIn(flags_, name);
  if (flag == nullptr) return base::Errorf("flag provided but not defined: -%s", name.c_str());

  std::optional<std::string> text;
  if (eq != std::string::npos) {
    text = body.substr(eq + 1);
  } else if (flag->flag.kind != FlagKind::kBool) {
    if (*next >= args.size()) return base::Errorf("flag needs an argument: -%s", name.c_str());
    // The next argument is taken whatever it looks like: "--label --fast" sets label to "--fast".
    text = args[(*next)++];
  }
  if (!text) {
    // A boolean without an equals sign leaves the next argument alone: in "--fast false", the word
    // false becomes positional.
    flag->value = true;
  } else {
    ValueOrReason parsed = ParseValue(flag->flag.kind, *text);
    if (!parsed.value) {
      return base::Errorf("invalid value \"%s\" for flag -%s: %s", text->c_str(), name.c_str(),
                          parsed.reason);
    }
    flag->value = std::move(*parsed.value);
  }
  flag->set = true;
  return {};
}

}  // namespace cli
