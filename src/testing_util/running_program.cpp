/*
 * Starts a program in the background with its output going to files, so a test can read what was
 * printed so far while the program runs. A child writing to files cannot stall on a full pipe, and
 * nobody has to drain it. Stopping and waiting both end in one reaping step, which records exit
 * status, resource usage and end time; destruction kills a child that has not been reaped.
 */
#include "testing_util/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "testing_util/program.h"
#include "testing_util/wait.h"

namespace testing_util {
namespace {

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

RunningProgram::RunningProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs = MergedEnvironment(env);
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
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  started_ = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, Pointers(argv).data(), Pointers(envs).data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

RunningProgram::~RunningProgram() {
  // Once reaped, the process ID may belong to another process, so it must not be signalled again.
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string RunningProgram::Out() const { return ReadAll(OutPath()); }

// Reads the status file word by word until the key, then takes the number after it: "Threads: 4"
// gives 4. Without such an entry the answer is -1.
int RunningProgram::Threads() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string key; status >> key;) {
    if (key == "Threads:") {
      int threads = -1;
      status >> threads;
      return threads;
    }
  }
  return -1;
}
std::string RunningProgram::Err() const { return ReadAll(ErrPath()); }

// Counts only lines ended by a newline: getline reaches end of file on an unfinished last line,
// which is then left out. With "a\nb" written and `count` 2, only "a" is held until b's newline
// arrives. On a time-out the lines found so far are returned, fewer than `count`.
std::vector<std::string> RunningProgram::WaitLines(size_t count, std::chrono::milliseconds timeout) const {
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        // Each attempt reads the whole output again, so lines from the attempt before must go.
        lines.clear();
        std::istringstream out(Out());
        std::string line;
        while (lines.size() < count && std::getline(out, line) && !out.eof()) lines.push_back(line);
        return lines.size() == count;
      },
      timeout);
  return lines;
}

// The signal is sent once, and a child still running after `timeout` is left running; a later call
// can wait for it again.
int RunningProgram::Stop(int sig, std::chrono::milliseconds timeout) {
  if (!exited_) kill(pid_, sig);
  return reap(timeout);
}

int RunningProgram::Wait(std::chrono::milliseconds timeout) { return reap(timeout); }

// User plus system time, taken from the usage that reaping fills in, so it means something only
// after the child was reaped.
std::chrono::microseconds RunningProgram::CpuTime() const {
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage_.ru_utime) + micros(usage_.ru_stime);
}

int RunningProgram::reap(std::chrono::milliseconds timeout) {
  if (!exited_) {
    // WNOHANG makes wait4 return 0 while the child runs, so the poll goes on until the process ID
    // comes back or time runs out.
    exited_ = WaitUntil([&] { return wait4(pid_, &status_, WNOHANG, &usage_) == pid_; }, timeout);
    if (exited_) ended_ = std::chrono::steady_clock::now();
  }
  // -1 stands for both a child still running and one ended by a signal. Later calls skip the wait
  // and answer from the stored status.
  return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace testing_util
