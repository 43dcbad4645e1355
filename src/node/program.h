// The speedtest-node program: options, settings, logger and process set-up,
// then a Server that runs until SIGINT or SIGTERM. Main is called once per
// process, from its main thread, before any other thread exists.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"

namespace node {

// Runs the program on `argv` (program name first); the listening lines and
// help go to `out`, errors of the command line or the settings to `err`.
// Returns the exit status.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// Raises the soft limit of open descriptors to the hard limit, so that
// thousands of connections fit.
base::Status RaiseOpenFileLimit();

}  // namespace node
