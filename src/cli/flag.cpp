/*
 * Builds option definitions: a function for each kind passes its default to Make, and WithAlias
 * and Hidden take a flag by value and return it changed, so calls can be nested.
 */
#include "cli/flag.h"

#include <algorithm>
#include <utility>

namespace cli {
namespace {

// Does not check the kind against the type held in value. Callers must pass a matching pair, since
// values are later read by the type that belongs to the kind.
Flag Make(FlagKind kind, std::string name, FlagValue value, std::string usage) {
  return Flag{.kind = kind,
              .name = std::move(name),
              .aliases = {},
              .value = std::move(value),
              .usage = std::move(usage),
              .hidden = false};
}

}  // namespace

bool Flag::IsNamed(const std::string& word) const {
  return word == name || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Flag StringFlag(std::string name, std::string value, std::string usage) {
  return Make(FlagKind::kString, std::move(name), std::move(value), std::move(usage));
}

Flag IntFlag(std::string name, int64_t value, std::string usage) {
  return Make(FlagKind::kInt, std::move(name), value, std::move(usage));
}

// Holds the same int64_t as IntFlag; only the kind tells the two apart.
Flag Int64Flag(std::string name, int64_t value, std::string usage) {
  return Make(FlagKind::kInt64, std::move(name), value, std::move(usage));
}

Flag Float64Flag(std::string name, double value, std::string usage) {
  return Make(FlagKind::kFloat64, std::move(name), value, std::move(usage));
}

Flag BoolFlag(std::string name, bool value, std::string usage) {
  return Make(FlagKind::kBool, std::move(name), value, std::move(usage));
}

Flag WithAlias(Flag flag, std::string alias) {
  flag.aliases.push_back(std::move(alias));
  return flag;
}

Flag Hidden(Flag flag) {
  flag.hidden = true;
  return flag;
}

}  // namespace cli
