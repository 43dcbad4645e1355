// Runs one command of the real command tree with another action, so tests
// can see what an action reads from a real command line.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"

namespace cmd {

struct ActionRun {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Runs "speedtest <command> <args...>" with `action` as the command's action.
ActionRun RunWithAction(const std::string& command, const std::vector<std::string>& args, cli::Action action);

}  // namespace cmd
