/*
 * Starts a program with its output on pipes and turns its wait status into a code and message.
 * Spawn checks the directory, makes both pipes, describes the child through file actions and
 * attributes, and hands the pid and read ends to the caller. From then on the caller must drain
 * the pipes, reap the child and pass the wait status to SetExit. Errors come back as a status
 * whose text becomes the runner's ErrMsg.
 */
#include "cmder/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace cmder {
namespace {

// The null-terminated pointer array exec wants; valid while `texts` lives.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

using base::Fd;

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Close-on-exec, so children started by other threads never hold our ends.
base::Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", ErrnoText(errno).c_str());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Tells a missing working directory apart from a missing program, which the
// spawn call reports alike.
base::Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return base::Errorf("chdir %s: %s", dir.c_str(), ErrnoText(errno).c_str());
  // stat succeeded here, so errno says nothing useful and the code is given by hand.
  if (!S_ISDIR(st.st_mode)) return base::Errorf("chdir %s: %s", dir.c_str(), ErrnoText(ENOTDIR).c_str());
  return {};
}

base::Status SpawnError(const std::string& name, int err) {
  // Only a bare name is searched for; a name with a slash, such as "./x", gets the plain errno
  // text below.
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return base::Errorf("exec: \"%s\": executable file not found in $PATH", name.c_str());
  }
  return base::Errorf("exec: \"%s\": %s", name.c_str(), ErrnoText(err).c_str());
}

// Child attributes: a process group of its own, and a clean signal state
// (this process may block signals for a signal thread or ignore SIGPIPE for
// its sockets; the program must not inherit either).
void InitAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes its group id, which is why the runners can signal
  // -pid.
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(attr, &signals);
  // The empty mask is already stored in attr, so this addition affects only the set of signals
  // reset to default.
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &signals);
}

}  // namespace

std::string ErrnoText(int err) { return std::strerror(err); }

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 8 characters include the equals sign, so a variable such as COLUMNS_X is kept.
    if (std::strncmp(*e, "COLUMNS=", 8) != 0) env.emplace_back(*e);
  }
  env.emplace_back("COLUMNS=512");
  return env;
}

base::Result<Child> Spawn(const std::string& name, const std::vector<std::string>& args,
                          const std::string& dir, const std::vector<std::string>& env) {
  if (!dir.empty()) {
    if (base::Status s = CheckDir(dir); !s.ok()) return s;
  }
  auto out = MakePipe();
  if (!out.ok()) return out.status();
  auto err = MakePipe();
  if (!err.ok()) return err.status();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose close-on-exec; the original pipe ends keep it and vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  InitAttributes(&attr);

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  // Both pointer arrays are temporaries that last until the call returns. The error is the return
  // value, not errno.
  const int rc = posix_spawnp(&pid, name.c_str(), &actions, &attr, Pointers(argv).data(), Pointers(env).data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SpawnError(name, rc);
  // The write ends stay behind: one held open in this process would keep the reader from seeing
  // end of stream.
  return Child{pid, std::move(out->read_end), std::move(err->read_end)};
}

void SetExit(Result& result, int wait_status) {
  if (WIFEXITED(wait_status)) {
    result.Code = WEXITSTATUS(wait_status);
    result.ErrMsg = result.Code == 0 ? "success" : "exit status " + std::to_string(result.Code);
    return;
  }
  // The runners wait without asking for stopped children, so a status that is not an exit means a
  // signal.
  const int sig = WTERMSIG(wait_status);
  const char* text = sigdescr_np(sig);
  result.Code = -1;
  result.ErrMsg = text != nullptr ? std::string("signal: ") + text : "signal " + std::to_string(sig);
  if (WCOREDUMP(wait_status)) result.ErrMsg += " (core dumped)";
}

}  // namespace cmder
