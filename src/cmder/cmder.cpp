#include "cmder/cmder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"
#include "limitedwriter/limited_writer.h"

extern char** environ;

namespace cmder {
namespace {

constexpr int64_t kMaxCapture = 10485760;  // bytes per stream
constexpr int kCreated = 1;
constexpr int kRunning = 2;
constexpr int kEnded = 3;

std::string ErrnoText(int err) { return std::strerror(err); }

// Ours plus "COLUMNS=512"; an inherited COLUMNS is dropped because most
// readers take the first entry of a name.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "COLUMNS=", 8) != 0) env.emplace_back(*e);
  }
  env.emplace_back("COLUMNS=512");
  return env;
}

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

struct Child {
  pid_t pid = -1;
  Fd out;  // read ends of the child's standard output and error
  Fd err;
};

// Tells a missing working directory apart from a missing program, which the
// spawn call reports alike.
base::Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return base::Errorf("chdir %s: %s", dir.c_str(), ErrnoText(errno).c_str());
  if (!S_ISDIR(st.st_mode)) return base::Errorf("chdir %s: %s", dir.c_str(), ErrnoText(ENOTDIR).c_str());
  return {};
}

base::Status SpawnError(const std::string& name, int err) {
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
  posix_spawnattr_setpgroup(attr, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(attr, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attr, &signals);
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
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  InitAttributes(&attr);

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, name.c_str(), &actions, &attr, Pointers(argv).data(), Pointers(env).data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SpawnError(name, rc);
  return Child{pid, std::move(out->read_end), std::move(err->read_end)};
}

// Reads both streams to their end. Output past a writer's capacity is
// dropped, but reading goes on so the child never blocks on a full pipe.
void Drain(int out_fd, int err_fd, limitedwriter::Writer& out, limitedwriter::Writer& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  limitedwriter::Writer* sinks[2] = {&out, &err};
  char buf[32768];
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        static_cast<void>(sinks[i]->Write(buf, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Blocks until the child has ended but leaves it unreaped, so its pid (and
// process group id) cannot be reused while Stop may still signal it.
base::Status WaitEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Errorf("wait: %s", ErrnoText(errno).c_str());
  }
  return {};
}

void SetExit(Result& result, int wait_status) {
  if (WIFEXITED(wait_status)) {
    result.Code = WEXITSTATUS(wait_status);
    result.ErrMsg = result.Code == 0 ? "success" : "exit status " + std::to_string(result.Code);
    return;
  }
  const int sig = WTERMSIG(wait_status);
  const char* text = sigdescr_np(sig);
  result.Code = -1;
  result.ErrMsg = text != nullptr ? std::string("signal: ") + text : "signal " + std::to_string(sig);
  if (WCOREDUMP(wait_status)) result.ErrMsg += " (core dumped)";
}

}  // namespace

struct Cmder::State {
  std::string Name;
  std::vector<std::string> Args;
  std::string dir;
  std::vector<std::string> env;
  std::atomic<int> status{kCreated};
  // Written by the waiting task only.
  limitedwriter::StringWriter stdoutBuffer;
  limitedwriter::StringWriter stderrBuffer;

  std::mutex mu;  // guards the members below
  std::condition_variable done_cv;
  bool done = false;    // fired when the program has ended or failed to start
  bool reaped = false;  // from here on the pid is no longer ours to signal
  Result result;
};

namespace {

void Finish(Cmder::State& s, const base::Status& waited) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (waited.ok()) {
    int wait_status = 0;
    waitpid(s.result.Pid, &wait_status, 0);
    SetExit(s.result, wait_status);
  } else {
    s.result.Code = 1004;
    s.result.ErrMsg = waited.message();
  }
  s.reaped = true;
  s.result.StopTs = base::UnixNow();
  s.result.Stdout = s.stdoutBuffer.str();
  s.result.Stderr = s.stderrBuffer.str();
}

// The waiting task. It may outlive its Cmder, so it touches nothing but `s`.
void Run(const std::shared_ptr<Cmder::State>& s) {
  const int64_t t0 = base::UnixNow();
  auto child = Spawn(s->Name, s->Args, s->dir, s->env);
  if (child.ok()) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->result.StartTs = t0;
      s->result.Pid = child->pid;
      s->status = kRunning;
    }
    limitedwriter::LimitedWriter out(&s->stdoutBuffer, kMaxCapture);
    limitedwriter::LimitedWriter err(&s->stderrBuffer, kMaxCapture);
    Drain(child->out.get(), child->err.get(), out, err);
    Finish(*s, WaitEnded(child->pid));
  } else {
    std::lock_guard<std::mutex> lock(s->mu);
    s->result.Code = 1003;
    s->result.ErrMsg = child.message();
    s->result.StartTs = t0;
    s->result.StopTs = t0;
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->done = true;
  }
  s->done_cv.notify_all();
  s->status = kEnded;
}

}  // namespace

Cmder::Cmder(std::string name, std::vector<std::string> args) : state_(std::make_shared<State>()) {
  state_->Name = std::move(name);
  state_->Args = std::move(args);
  state_->env = ChildEnvironment();
}

Cmder::~Cmder() {
  if (!task_.joinable()) return;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    done = state_->done;
  }
  if (done) {
    task_.join();
  } else {
    // The program still runs (detached at 1002, or never waited for) and
    // may never end; joining could block forever. The task holds its own
    // share of the state and finishes on its own.
    task_.detach();
  }
}

void Cmder::SetDir(std::string dir) { state_->dir = std::move(dir); }

void Cmder::Start() {
  std::call_once(start_once_, [this] { task_ = std::thread([s = state_] { Run(s); }); });
}

Result Cmder::Execute(int timeout_seconds) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::seconds(timeout_seconds);
  State& s = *state_;
  const auto done = [&s] { return s.done; };
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.done_cv.wait_until(lock, start + timeout, done)) return s.result;
  lock.unlock();
  // An error only means there is nothing (left) to stop.
  static_cast<void>(Stop());
  lock.lock();
  if (!s.done_cv.wait_until(lock, start + 2 * timeout, done)) {
    s.result.Code = 1002;
    s.result.ErrMsg = "timeout too long, detach cmd";
  }
  return s.result;
}

base::Status Cmder::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->status != kRunning || state_->reaped) return base::Errorf("cmder isn't running");
  const pid_t pgid = getpgid(state_->result.Pid);
  if (pgid < 0) return base::Errorf("getpgid: %s", ErrnoText(errno).c_str());
  if (kill(-pgid, SIGTERM) != 0) return base::Errorf("kill: %s", ErrnoText(errno).c_str());
  return {};
}

std::unique_ptr<Cmder> NewCmder(std::string name, std::vector<std::string> args) {
  return std::make_unique<Cmder>(std::move(name), std::move(args));
}

Result ExecuteCmd(const std::string& command_line, const std::string& dir, int timeout_seconds) {
  Cmder cmd("sh", {"-c", command_line});
  if (!dir.empty()) cmd.SetDir(dir);
  return cmd.Execute(timeout_seconds);
}

}  // namespace cmder
