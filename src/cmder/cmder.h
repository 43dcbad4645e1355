// Runs an external program (or a shell command line) in its own process
// group, captures its standard output and error (at most 10 MiB each),
// terminates the whole group at the time-out and stops waiting at twice the
// time-out. A Cmder runs its program at most once; its methods may be called
// from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace cmder {

// Outcome of one run. Code: 1001 created, 0 success, 1..255 exit status,
// -1 ended by a signal, 1002 detached after twice the time-out, 1003 start
// failed, 1004 waiting failed.
struct Result {
  int Code = 1001;
  std::string ErrMsg = "default msg";
  std::string Stdout;
  std::string Stderr;
  int Pid = -1;
  int64_t StartTs = -1;  // Unix seconds
  int64_t StopTs = -1;   // Unix seconds
};

class Cmder {
 public:
  // `name` is looked up on the search path; the child's environment is ours
  // plus "COLUMNS=512".
  Cmder(std::string name, std::vector<std::string> args);
  // Joins the waiting task once the program has ended; a program still
  // running (detached at 1002, or never waited for) is left behind with it.
  ~Cmder();
  Cmder(const Cmder&) = delete;
  Cmder& operator=(const Cmder&) = delete;

  // The child's working directory; empty for ours. Before Start only.
  void SetDir(std::string dir);

  // Launches in the background; does nothing once started or ended.
  void Start();
  // Launches and waits: SIGTERM to the group after `timeout_seconds`, give
  // up waiting (code 1002) after twice that.
  Result Execute(int timeout_seconds);
  // SIGTERM to the program's process group; "cmder isn't running" unless it runs.
  base::Status Stop();

  struct State;

 private:
  // Shared with the waiting task, which may outlive this object.
  std::shared_ptr<State> state_;
  std::once_flag start_once_;
  std::thread task_;
};

std::unique_ptr<Cmder> NewCmder(std::string name, std::vector<std::string> args);

// Runs `command_line` with "sh -c" in `dir` (empty: ours) under Execute.
Result ExecuteCmd(const std::string& command_line, const std::string& dir, int timeout_seconds);

}  // namespace cmder
