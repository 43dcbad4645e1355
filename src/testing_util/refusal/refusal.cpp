/*
 * Builds a seccomp filter that lets everything through except the named calls, and loads it into
 * the running process. A second function gives the command line prefix for doing the same to a
 * separate program through the helper executable.
 */
#include "testing_util/refusal/refusal.h"

#include <seccomp.h>

#include <cstring>
#include <memory>

namespace refusal {
namespace {

// libseccomp returns the negated error number.
base::Status Failed(const char* op, int rc) { return base::Errorf("%s: %s", op, std::strerror(-rc)); }

}  // namespace

base::Status Refuse(const std::vector<std::string>& syscalls, int error) {
  // The filter object is released on every return path; once loaded, the kernel keeps its own
  // copy.
  const std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (filter == nullptr) return base::Errorf("seccomp_init failed");
  // Threads already running (a test's loops) are refused too.
  if (const int rc = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return Failed("seccomp_attr_set", rc);
  }
  for (const std::string& name : syscalls) {
    const int number = seccomp_syscall_resolve_name(name.c_str());
    // An unknown name returns before the load, so no call is refused at all, not even those named
    // before it.
    if (number == __NR_SCMP_ERROR) return base::Errorf("unknown system call %s", name.c_str());
    // The final 0 means no argument conditions: the call is refused whatever it is passed.
    if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(static_cast<uint32_t>(error)), number, 0);
        rc != 0) {
      return Failed("seccomp_rule_add", rc);
    }
  }
  // Nothing is refused until this load succeeds.
  if (const int rc = seccomp_load(filter.get()); rc != 0) return Failed("seccomp_load", rc);
  return {};
}

// For the calls {"openat", "epoll_pwait2"} and error 38 this gives the helper's path, "38" and
// "openat,epoll_pwait2", in the argument order the helper expects.
std::vector<std::string> Launcher(const std::vector<std::string>& syscalls, int error) {
  std::string names;
  for (const std::string& name : syscalls) names += (names.empty() ? "" : ",") + name;
  return {REFUSE_SYSCALLS_PATH, std::to_string(error), names};
}

}  // namespace refusal
