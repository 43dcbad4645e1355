// The speedtest-collector program: options, the store, a Server and the
// retention sweep, until SIGINT or SIGTERM. Main is called once per
// process, from its main thread, before any other thread exists.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace collector {

// Runs the program on `argv` (program name first); the listening line and
// help go to `out`, errors of the command line to `err`. Returns the exit
// status.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace collector
