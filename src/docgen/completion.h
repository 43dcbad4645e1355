// The bash completion of speedtest, written from the option tables the
// program parses with. Stateless functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cli/app.h"

namespace docgen {

// What the value of an option may be, where the tables do not say.
struct ValueHint {
  std::string command;  // empty: the option of that name in every command
  std::string option;
  std::vector<std::string> words;  // empty: a file path
};
const std::vector<ValueHint>& ValueHints();

// A script for /usr/share/bash-completion/completions/<app name>: completes
// the commands, each command's options (global options included), and the
// values the hints know, after a space or an '='.
std::string BashCompletion(const cli::App& app);

}  // namespace docgen
