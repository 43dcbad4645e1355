// Runs a program with system calls refused:
//   refuse-syscalls ERRNO NAME[,NAME...] PROGRAM [ARG...]
// Each named call fails with the error number ERRNO (38 is ENOSYS, the
// answer of a kernel that lacks the call; 1 is EPERM, a seccomp policy's).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testing_util/refusal/refusal.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ERRNO NAME[,NAME...] PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  std::istringstream list(argv[2]);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  if (const base::Status refused = refusal::Refuse(names, std::atoi(argv[1])); !refused.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], refused.message().c_str());
    return 2;
  }
  execvp(argv[3], argv + 3);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[3], std::strerror(errno));
  return 127;
}
