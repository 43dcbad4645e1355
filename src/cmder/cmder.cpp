#include "cmder/cmder.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "base/clock.h"
#include "cmder/child.h"
#include "limitedwriter/limited_writer.h"

namespace cmder {
namespace {

constexpr int kCreated = 1;
constexpr int kRunning = 2;
constexpr int kEnded = 3;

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
