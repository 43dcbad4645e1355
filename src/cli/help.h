// The help pages of an app and of its commands. Stateless; thread-safe.
#pragma once

#include <ostream>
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

}  // namespace cli
