// Runs an external program as Cmder does (a process group of its own, at
// most 10 MiB of each output stream kept, SIGTERM to the group at the
// time-out, given up at twice it), but from an event loop and without a
// thread of its own: the loop reads the program's output and notices its
// end, so any number of programs cost their owner's loop alone. A LoopCmd
// belongs to its loop's thread: make and drop it there (or while the loop
// does not run).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "cmder/cmder.h"
#include "evloop/loop.h"
#include "limitedwriter/limited_writer.h"

namespace cmder {

class LoopCmd {
 public:
  using Done = std::function<void(Result)>;

  // Starts `name` (looked up on the search path) with `args` in `dir`
  // (empty: ours). `done` gets the outcome on the loop, once, and never
  // after the LoopCmd is gone; it may drop the LoopCmd. Codes as Cmder's.
  LoopCmd(evloop::Loop& loop, std::string name, std::vector<std::string> args, std::string dir,
          std::chrono::nanoseconds timeout, Done done);
  // A program still running is killed with its group.
  ~LoopCmd();
  LoopCmd(const LoopCmd&) = delete;
  LoopCmd& operator=(const LoopCmd&) = delete;

 private:
  void Read(base::Fd& fd, limitedwriter::Writer& sink);
  void CloseStreams();
  // Reaps the program once both streams have ended, or looks again soon.
  void Reap();
  void Terminate();
  void GiveUp();
  // Reports the outcome; nothing of the program reaches this object after it.
  void Finish();

  evloop::Loop& loop_;
  Done done_;
  Result result_;
  base::Fd out_;
  base::Fd err_;
  limitedwriter::StringWriter outBuffer_;
  limitedwriter::StringWriter errBuffer_;
  limitedwriter::LimitedWriter outSink_{&outBuffer_, 0};
  limitedwriter::LimitedWriter errSink_{&errBuffer_, 0};
  bool reaped_ = true;  // no program of ours is left to signal or wait for
  evloop::Timer terminate_;
  evloop::Timer giveUp_;
  evloop::Timer next_;  // the next look at a program that closed its streams, or a failed start's report
};

}  // namespace cmder
