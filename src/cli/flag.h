// Definition of one command-line option: its name, aliases, kind, default
// and usage text. Plain values, safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cli {

// "integer" and "64-bit integer" have the same width but stay separate kinds:
// an accessor of one kind does not read an option of the other.
enum class FlagKind { kString, kInt, kInt64, kFloat64, kBool };

using FlagValue = std::variant<std::string, int64_t, double, bool>;

// Made by the functions below, which keep `kind` and `value` in step.
struct Flag {
  FlagKind kind = FlagKind::kString;
  std::string name;
  std::vector<std::string> aliases;
  FlagValue value;    // the default
  std::string usage;  // a word in back quotes names the value in help
  bool hidden = false;

  bool IsNamed(const std::string& word) const;  // by name or alias
};

Flag StringFlag(std::string name, std::string value, std::string usage);
Flag IntFlag(std::string name, int64_t value, std::string usage);
Flag Int64Flag(std::string name, int64_t value, std::string usage);
Flag Float64Flag(std::string name, double value, std::string usage);
Flag BoolFlag(std::string name, bool value, std::string usage);

// Copies of `flag` with an alias added / hidden from help.
Flag WithAlias(Flag flag, std::string alias);
Flag Hidden(Flag flag);

}  // namespace cli
