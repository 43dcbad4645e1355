/*
 * Runs a child process to its end with both output streams captured through pipes, and picks log
 * entries out of the captured text. A run goes from spawn, through draining the pipes until both
 * close, to reaping the child, in that order. The helpers that build the environment and the
 * pointer arrays also serve callers that spawn children themselves.
 */
#include "testing_util/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing_util/captured_log.h"

extern char** environ;

namespace testing_util {

// Inherited entries whose name appears in `env` are dropped first, so no name from `env` occurs
// twice. A name marked for removal is then skipped in the second loop and ends up nowhere.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) merged.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value != "\x01unset") merged.push_back(name + "=" + value);
  }
  return merged;
}

// The pointers refer into `texts`, which must outlive their use and stay unchanged meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Reads both pipes side by side: reading one to its end first could hang, with the child blocked
// on the other once that pipe is full. Returns when both have reached end of file, and closes the
// read ends on the way.
void Drain(int out_fd, int err_fd, ProgramRun& run) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, so the read below gets to see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string BinPath(const std::string& name) { return std::string(SPEEDTEST_BIN_DIR) + "/" + name; }

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnvironment(env);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, Pointers(args).data(),
                              Pointers(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go before draining, or the pipes would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  // posix_spawnp returns the error number itself. The run then keeps exit status -1 and carries
  // the reason in `err`.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run.err = std::string("spawn failed: ") + std::strerror(rc);
    return run;
  }
  Drain(out_pipe[0], err_pipe[0], run);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal leaves the status at -1.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> LogEntries(const std::string& err, const std::string& part) {
  std::vector<std::string> entries;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which the object
    // check below rejects.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("level") || !entry.contains("msg")) continue;
    std::string text = entry["level"].get<std::string>() + ": " + LogMessage(line);
    // The match covers the level too, so "error: " selects by level; an empty `part` matches every
    // entry.
    if (text.find(part) != std::string::npos) entries.push_back(std::move(text));
  }
  return entries;
}

}  // namespace testing_util
