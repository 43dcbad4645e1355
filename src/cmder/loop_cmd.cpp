#include "cmder/loop_cmd.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "cmder/child.h"

namespace cmder {
namespace {

using std::chrono::milliseconds;

// How often a program that closed its output is looked at until it ends.
constexpr milliseconds kReapInterval{10};
// How long a killed program may take to go before it is left behind.
constexpr milliseconds kKillGrace{100};

}  // namespace

LoopCmd::LoopCmd(evloop::Loop& loop, std::string name, std::vector<std::string> args, std::string dir,
                 std::chrono::nanoseconds timeout, Done done)
    : loop_(loop), done_(std::move(done)) {
  result_.StartTs = base::UnixNow();
  auto child = Spawn(name, args, dir, ChildEnvironment());
  if (!child.ok()) {
    result_.Code = 1003;
    result_.ErrMsg = child.message();
    // Reported from the loop, as every outcome is, never from the constructor.
    next_ = loop_.At(evloop::SteadyClock::now(), [this] { Finish(); });
    return;
  }
  reaped_ = false;
  result_.Pid = child->pid;
  out_ = std::move(child->out);
  err_ = std::move(child->err);
  outSink_.N = errSink_.N = kMaxCapture;
  for (auto [fd, sink] : {std::pair{&out_, &outSink_}, std::pair{&err_, &errSink_}}) {
    const base::Status watched = loop_.Watch(fd->get(), EPOLLIN, [this, fd, sink](uint32_t) { Read(*fd, *sink); });
    // Unwatched, the stream is taken as ended: the program still ends by its time-outs.
    if (!watched.ok()) *fd = base::Fd();
  }
  const auto now = evloop::SteadyClock::now();
  terminate_ = loop_.At(now + timeout, [this] { Terminate(); });
  giveUp_ = loop_.At(now + 2 * timeout, [this] { GiveUp(); });
  Reap();
}

LoopCmd::~LoopCmd() {
  CloseStreams();
  if (reaped_) return;
  kill(-result_.Pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + kKillGrace;
  while (waitpid(result_.Pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

void LoopCmd::Read(base::Fd& fd, limitedwriter::Writer& sink) {
  char buf[32768];
  const ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    // Output past the capacity is dropped; reading goes on so the program never blocks.
    static_cast<void>(sink.Write(buf, static_cast<size_t>(n)));
    return;
  }
  if (n < 0 && errno == EINTR) return;
  loop_.Unwatch(fd.get());
  fd = base::Fd();
  Reap();
}

void LoopCmd::CloseStreams() {
  for (base::Fd* fd : {&out_, &err_}) {
    if (fd->get() >= 0) loop_.Unwatch(fd->get());
    *fd = base::Fd();
  }
}

void LoopCmd::Reap() {
  if (out_.get() >= 0 || err_.get() >= 0) return;
  int status = 0;
  const pid_t ended = waitpid(result_.Pid, &status, WNOHANG);
  if (ended == 0) {
    next_ = loop_.At(evloop::SteadyClock::now() + kReapInterval, [this] { Reap(); });
    return;
  }
  reaped_ = true;
  if (ended < 0) {
    result_.Code = 1004;
    result_.ErrMsg = "wait: " + ErrnoText(errno);
  } else {
    SetExit(result_, status);
  }
  Finish();
}

void LoopCmd::Terminate() { kill(-result_.Pid, SIGTERM); }

// The program outlived twice its time-out; it is killed rather than left
// running, since no task of ours would ever wait for it.
void LoopCmd::GiveUp() {
  kill(-result_.Pid, SIGKILL);
  result_.Code = 1002;
  result_.ErrMsg = "timeout too long, detach cmd";
  Finish();
}

void LoopCmd::Finish() {
  CloseStreams();
  terminate_.reset();
  giveUp_.reset();
  next_.reset();
  result_.StopTs = base::UnixNow();
  result_.Stdout = outBuffer_.str();
  result_.Stderr = errBuffer_.str();
  // Moved out first: the call may drop this object, and the function with it.
  const Done done = std::move(done_);
  done(result_);
}

}  // namespace cmder
