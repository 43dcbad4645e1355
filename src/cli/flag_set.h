// The values of one list of options, filled by parsing one argument list.
// Parse once, then read from any thread; not safe to read during Parse.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/status.h"
#include "cli/flag.h"

namespace cli {

struct ParsedFlag {
  Flag flag;
  FlagValue value;   // the default until the argument list sets it
  bool set = false;  // written in the argument list
};

class FlagSet {
 public:
  explicit FlagSet(const std::vector<Flag>& flags);

  // Reads options from the front of `args`: "-name", "--name", "--name=value"
  // or "--name value" (booleans take a value only after "="). The first
  // argument that is not an option ends them, so it and everything after it
  // become Args(); a lone "-" is positional and "--" ends options unkept.
  // An error describes the first malformed option.
  base::Status Parse(const std::vector<std::string>& args);

  // The option named `name` (by name or alias), or nullptr.
  const ParsedFlag* Find(const std::string& name) const;
  // The value of the option `name`. REQUIRES: the list has it, holding a T.
  template <typename T>
  const T& Value(const std::string& name) const {
    return std::get<T>(Find(name)->value);
  }
  const std::vector<ParsedFlag>& flags() const { return flags_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The arguments of Args() that name one of the options: written after
  // the first positional argument, they are positional too, which their
  // writer may not expect. None when "--" ended the options.
  const std::vector<std::string>& LateOptions() const { return late_; }

 private:
  // Parses the option at args[*next] and advances *next past it and its value.
  base::Status ParseOption(const std::vector<std::string>& args, size_t* next);

  std::vector<ParsedFlag> flags_;
  std::vector<std::string> args_;
  std::vector<std::string> late_;
};

}  // namespace cli
