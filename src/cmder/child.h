// What both program runners share: starting a child in a process group of
// its own with its output on pipes, and reading how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "cmder/cmder.h"

namespace cmder {

inline constexpr int64_t kMaxCapture = 10485760;  // bytes per stream

std::string ErrnoText(int err);

// Ours plus "COLUMNS=512"; an inherited COLUMNS is dropped because most
// readers take the first entry of a name.
std::vector<std::string> ChildEnvironment();

struct Child {
  pid_t pid = -1;
  base::Fd out;  // read ends of the child's standard output and error
  base::Fd err;
};

// Starts `name` (looked up on the search path) with `args` in `dir` (empty:
// ours), its standard input /dev/null, in a process group of its own with a
// clean signal state. The read ends are close-on-exec and blocking.
base::Result<Child> Spawn(const std::string& name, const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& env);

// Code and ErrMsg of `result` from a wait status.
void SetExit(Result& result, int wait_status);

}  // namespace cmder
