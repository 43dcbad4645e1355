// The command tree given to the parser (an app with its global options and
// its commands) and the run of one argument list against it. An App is a
// plain value; Run does not modify it and may be called from any thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/flag.h"

namespace cli {

struct Command {
  std::string name;
  std::string usage;       // one line, shown in the app's list of commands
  std::string usage_text;  // shown under USAGE in the command's help
  // What its positional arguments are, in words ("the bandwidth and
  // duration"). Options written after them are positional too; a run that
  // has some warns that it ignores them. Empty: no warning.
  std::string positional;
  std::vector<Flag> flags;
  Action action;  // without one, the command prints its help
};

struct App {
  std::string name;
  std::string usage;
  std::string usage_text;
  std::string version;      // when set, the app has a version option
  std::vector<Flag> flags;  // global options, written before the command name
  std::vector<Command> commands;

  // Runs argv (program name first): global options, the command name, then
  // the command's options and positional arguments. Every app and command
  // also has a help option, and there is a help command. Help and version go
  // to `out`; malformed options, unknown commands and an action's error go
  // to `err`, whose last line then says what is wrong (after the help, for
  // malformed options). Returns the exit status: 0 on success, 1 on any error.
  int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) const;
};

}  // namespace cli
