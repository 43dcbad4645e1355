// Refusing system calls as a kernel that lacks them, or a container whose
// seccomp policy forbids them, does: each named call fails with a chosen
// error number, and every other call goes through. A refusal cannot be
// lifted: a test installs it in a child process. For tests only.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace refusal {

// From now on every call of `syscalls` (names such as "epoll_pwait2"), by
// any thread of this process and by the programs it runs, fails with `error`.
base::Status Refuse(const std::vector<std::string>& syscalls, int error);

// The words that run a program under the same refusal: the program's
// command line goes after them.
std::vector<std::string> Launcher(const std::vector<std::string>& syscalls, int error);

}  // namespace refusal
