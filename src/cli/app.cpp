/*
 * Runs one argument list against an app in two parsing passes. The app's options are parsed first
 * and stop at the command name; what is left goes to the named command, whose own options are
 * parsed from it before its action runs. The built-in help and version options are added to copies
 * of the declared lists, so parsing and the help pages work from the same options. The status, 0
 * or 1, is passed straight back up to App::Run.
 */
#include "cli/app.h"

#include <algorithm>

#include "cli/flag_set.h"
#include "cli/help.h"

namespace cli {
namespace {

Flag HelpFlag() { return WithAlias(BoolFlag("help", false, "show help"), "h"); }

// The app's own options come first, then help, then version, and the help page keeps this order.
// Without a version string there is no such option, so --version is refused as undefined.
std::vector<Flag> AppFlags(const App& app) {
  std::vector<Flag> flags = app.flags;
  flags.push_back(HelpFlag());
  if (!app.version.empty()) {
    flags.push_back(WithAlias(BoolFlag("version", false, "print the version"), "v"));
  }
  return flags;
}

std::vector<Flag> CommandFlags(const Command& command) {
  std::vector<Flag> flags = command.flags;
  flags.push_back(HelpFlag());
  return flags;
}

// An option that is not in the list, or is not a boolean, counts as off. Run relies on this when
// it asks for version in an app that has none.
bool IsOn(const FlagSet& set, const std::string& name) {
  const ParsedFlag* flag = set.Find(name);
  const bool* on = flag == nullptr ? nullptr : std::get_if<bool>(&flag->value);
  return on != nullptr && *on;
}

const Command* FindCommand(const App& app, const std::string& name) {
  const auto it = std::find_if(app.commands.begin(), app.commands.end(),
                               [&](const Command& c) { return c.name == name; });
  return it == app.commands.end() ? nullptr : &*it;
}

// Follows the help, so that the last line of the output says what is wrong.
void WriteIncorrectUsage(const base::Status& status, std::ostream& err) {
  err << "\nIncorrect Usage: " << status.message() << "\n";
}

// One line names the options that the positional rule turned into
// arguments, which the writer would otherwise lose unseen.
void WarnLateOptions(const App& app, const Command& command, const FlagSet& flags, std::ostream& err) {
  if (command.positional.empty() || flags.LateOptions().empty()) return;
  err << app.name << ": ignoring";
  for (const std::string& arg : flags.LateOptions()) err << " " << arg;
  err << ": options go before " << command.positional << "\n";
}

int UnknownCommand(const App& app, const std::string& name, std::ostream& err) {
  err << app.name << ": no such command \"" << name << "\", see '" << app.name << " "
      << kHelpCommand << "'\n";
  return 1;
}

// "help" alone shows the app's help, "help <command>" that command's.
int RunHelpCommand(const App& app, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  if (args.empty()) {
    WriteAppHelp(app, AppFlags(app), out);
    return 0;
  }
  const Command* command = FindCommand(app, args[0]);
  if (command == nullptr) return UnknownCommand(app, args[0], err);
  WriteCommandHelp(app, *command, CommandFlags(*command), out);
  return 0;
}

int RunCommand(const App& app, const Command& command, const FlagSet& app_flags,
               const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::vector<Flag> flags = CommandFlags(command);
  FlagSet command_flags(flags);
  if (base::Status s = command_flags.Parse(args); !s.ok()) {
    WriteCommandHelp(app, command, flags, err);
    WriteIncorrectUsage(s, err);
    return 1;
  }
  WarnLateOptions(app, command, command_flags, err);
  // Help wins over the action, but only once all options have parsed: after -h, a malformed option
  // is still reported as an error.
  if (IsOn(command_flags, "help") || !command.action) {
    WriteCommandHelp(app, command, flags, out);
    return 0;
  }
  // The context only refers to the flag sets and streams, so an action must not keep it beyond its
  // own call.
  const base::Status result = command.action(Context(command_flags, app_flags, out, err));
  if (result.ok()) return 0;
  err << result.message() << "\n";
  return 1;
}

}  // namespace

int App::Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) const {
  // An empty argv has no program name to skip, and begin() + 1 would go past its end.
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const std::vector<Flag> all_flags = AppFlags(*this);
  FlagSet app_flags(all_flags);
  if (base::Status s = app_flags.Parse(args); !s.ok()) {
    WriteAppHelp(*this, all_flags, err);
    WriteIncorrectUsage(s, err);
    return 1;
  }
  if (IsOn(app_flags, "version")) {
    out << name << " version " << version << "\n";
    return 0;
  }
  const std::vector<std::string>& rest = app_flags.Args();
  if (IsOn(app_flags, "help") || rest.empty()) {
    WriteAppHelp(*this, all_flags, out);
    return 0;
  }
  // The empty case has returned above, so rest[0] and begin() + 1 are valid here.
  const std::vector<std::string> command_args(rest.begin() + 1, rest.end());
  // Compared before the app's commands, so a command declared with this name would not be reached.
  if (rest[0] == kHelpCommand) return RunHelpCommand(*this, command_args, out, err);
  const Command* command = FindCommand(*this, rest[0]);
  if (command == nullptr) return UnknownCommand(*this, rest[0], err);
  return RunCommand(*this, *command, app_flags, command_args, out, err);
}

}  // namespace cli
