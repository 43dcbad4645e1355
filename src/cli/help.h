// The help pages of an app and of its commands. Stateless; thread-safe.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/flag.h"

namespace cli {

inline constexpr const char* kHelpCommand = "help";

// `flags` is the full option list to show, implicit options included;
// hidden ones are left out.
void WriteAppHelp(const App& app, const std::vector<Flag>& flags, std::ostream& out);
void WriteCommandHelp(const App& app, const Command& command, const std::vector<Flag>& flags,
                      std::ostream& out);

// A section of help: its title and its text, lines broken by "\n".
struct HelpSection {
  std::string title;
  std::string body;
};

// The help of a program without commands: NAME, USAGE, OPTIONS, then
// `more` in order.
void WriteProgramHelp(const App& app, const std::vector<Flag>& flags, const std::vector<HelpSection>& more,
                      std::ostream& out);

}  // namespace cli
