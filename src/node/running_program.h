// A long-running child process for tests: started with its standard output
// and standard error going to files, read while it runs, and stopped with
// a signal. For tests only; not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

extern char** environ;

namespace node {

class RunningProgram {
 public:
  // Starts `argv` (argv[0] is the program path) with the current
  // environment plus `env`.
  RunningProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) envs.push_back(entry);
    }
    for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child gets default signal handling whatever this process set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, Pointers(argv).data(), Pointers(envs).data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }

  ~RunningProgram() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadAll(OutPath()); }
  std::string Err() const { return ReadAll(ErrPath()); }

  // The first `count` complete lines of standard output, waiting up to
  // `timeout` for them; fewer when they do not come in time.
  std::vector<std::string> WaitLines(size_t count, std::chrono::milliseconds timeout) const {
    std::vector<std::string> lines;
    testing_util::WaitUntil(
        [&] {
          lines.clear();
          std::istringstream out(Out());
          std::string line;
          while (lines.size() < count && std::getline(out, line) && !out.eof()) lines.push_back(line);
          return lines.size() == count;
        },
        timeout);
    return lines;
  }

  // Sends `sig` and waits up to `timeout` for the exit. The exit status,
  // or -1 when the child did not exit normally in time.
  int Stop(int sig, std::chrono::milliseconds timeout) {
    kill(pid_, sig);
    int status = 0;
    exited_ = testing_util::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    return exited_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string OutPath() const { return dir_.path() + "/stdout"; }
  std::string ErrPath() const { return dir_.path() + "/stderr"; }

  testing_util::TempDir dir_;
  pid_t pid_ = 0;
  bool exited_ = false;
};

}  // namespace node
