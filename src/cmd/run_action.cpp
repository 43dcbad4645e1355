/*
 * Puts the caller's action into an app, runs it on an in-memory command line and returns the exit
 * status with both output streams.
 */
#include "cmd/run_action.h"

#include <sstream>

#include "cmd/app.h"

namespace cmd {

ActionRun RunWithAction(const std::string& command, const std::vector<std::string>& args, cli::Action action) {
  // Only "tx" uses the first slot.
  cli::App app = command == "tx" ? NewApp(action, nullptr) : NewApp(nullptr, action);
  std::vector<std::string> argv = {"speedtest", command};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out, err;
  ActionRun run;
  run.exit_status = app.Run(argv, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace cmd
