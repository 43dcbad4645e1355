// What a command's action sees: the parsed option values, the positional
// arguments and the run's output streams. Read-only; the values may be read
// from any thread while the run lasts, the streams are not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/flag_set.h"

namespace cli {

class Context {
 public:
  // A value is looked up in `command` first (its defaults count) and only
  // then in `app`. Both sets and streams must outlive the context.
  Context(const FlagSet& command, const FlagSet& app, std::ostream& out, std::ostream& err);

  // Each accessor reads an option of its own kind; an unknown name or an
  // option of another kind reads as the zero value.
  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  int64_t Int64(const std::string& name) const;
  double Float64(const std::string& name) const;

  // Whether the option was written in the command's own arguments.
  bool IsSet(const std::string& name) const;
  const std::vector<std::string>& Args() const { return command_.Args(); }

  std::ostream& Out() const { return out_; }
  std::ostream& Err() const { return err_; }

 private:
  template <typename T>
  T Get(const std::string& name, FlagKind kind) const;

  const FlagSet& command_;
  const FlagSet& app_;
  std::ostream& out_;
  std::ostream& err_;
};

using Action = std::function<base::Status(const Context&)>;

}  // namespace cli
