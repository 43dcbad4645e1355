/*
 * Reads option values for an action, looking in the command's flag set first and in the app's only
 * when the command has no option of that name.
 */
#include "cli/context.h"

namespace cli {

Context::Context(const FlagSet& command, const FlagSet& app, std::ostream& out, std::ostream& err)
    : command_(command), app_(app), out_(out), err_(err) {}

template <typename T>
T Context::Get(const std::string& name, FlagKind kind) const {
  const ParsedFlag* flag = command_.Find(name);
  if (flag == nullptr) flag = app_.Find(name);
  // The kind is compared as well as the type because kInt and kInt64 both hold an int64_t: Int on
  // a kInt64 option reads 0, not its value.
  if (flag == nullptr || flag->flag.kind != kind) return T{};
  const T* value = std::get_if<T>(&flag->value);
  return value == nullptr ? T{} : *value;
}

std::string Context::String(const std::string& name) const {
  return Get<std::string>(name, FlagKind::kString);
}

bool Context::Bool(const std::string& name) const { return Get<bool>(name, FlagKind::kBool); }

int64_t Context::Int(const std::string& name) const { return Get<int64_t>(name, FlagKind::kInt); }

int64_t Context::Int64(const std::string& name) const {
  return Get<int64_t>(name, FlagKind::kInt64);
}

double Context::Float64(const std::string& name) const {
  return Get<double>(name, FlagKind::kFloat64);
}

// The app's set is not consulted, so a global option written before the command name gives false.
bool Context::IsSet(const std::string& name) const {
  const ParsedFlag* flag = command_.Find(name);
  return flag != nullptr && flag->set;
}

}  // namespace cli
