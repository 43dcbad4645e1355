// A long-running child process for tests: started with its standard output
// and standard error going to files, read while it runs, and stopped with
// a signal (SIGKILL when it is dropped). For tests only; not thread-safe.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing_util/temp_dir.h"

namespace testing_util {

class RunningProgram {
 public:
  // Starts `argv` (argv[0] is looked up on the search path) with the
  // current environment plus `env`. Throws when it cannot start.
  explicit RunningProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // The threads it runs now; -1 once it has ended.
  int Threads() const;

  // The first `count` complete lines of standard output, waiting up to
  // `timeout` for them; fewer when they do not come in time.
  std::vector<std::string> WaitLines(size_t count, std::chrono::milliseconds timeout) const;

  // Sends `sig` and waits up to `timeout` for the exit. The exit status,
  // or -1 when the child did not exit normally in time.
  int Stop(int sig, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the child to end by itself. The exit status,
  // or -1 when it did not exit normally in time (it then keeps running).
  int Wait(std::chrono::milliseconds timeout);

  // Once the child has ended: how long it ran, and the processor time and
  // the peak memory it used.
  std::chrono::steady_clock::duration Took() const { return ended_ - started_; }
  std::chrono::microseconds CpuTime() const;
  long MaxRssKb() const { return usage_.ru_maxrss; }

 private:
  std::string OutPath() const { return dir_.path() + "/stdout"; }
  std::string ErrPath() const { return dir_.path() + "/stderr"; }
  // Collects the child when it ends within `timeout`.
  int reap(std::chrono::milliseconds timeout);

  TempDir dir_;
  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
  rusage usage_{};
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_;
};

}  // namespace testing_util
