// What the generated documents say about a command-line option: its
// spellings, kind, default and usage text, read from the parser's own option
// tables. Stateless functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/flag.h"

namespace docgen {

// "--name" or, for a one-letter name, "-n": how the help spells it.
std::string Dashed(const std::string& name);

// The name and the aliases, dashed.
std::vector<std::string> Spellings(const cli::Flag& flag);

// "string", "int", "int64", "float64" or "bool".
std::string KindName(cli::FlagKind kind);

// The default as the parser holds it: texts in double quotes, numbers and
// booleans as the help prints them.
std::string DefaultText(const cli::Flag& flag);

// The word the usage text puts in back quotes, else the kind's name; empty
// for a boolean, which takes no value.
std::string Placeholder(const cli::Flag& flag);

// The options a command defines itself: its list without the application's
// global options that the command tree appends to it.
std::vector<cli::Flag> OwnFlags(const cli::Command& command, const cli::App& app);

// The options help and documents show: hidden ones left out.
std::vector<cli::Flag> Visible(const std::vector<cli::Flag>& flags);

}  // namespace docgen
