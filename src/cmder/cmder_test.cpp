/*
 * Runs real shell commands and checks the code, message, output and process groups they leave
 * behind. Cases that must hold for both Cmder and LoopCmd go through a table of runners; the rest
 * cover what differs, above all the fate of a program that ignores SIGTERM. Groups are probed
 * through the pid in the result, which is also the group id. Since signals and reaping take effect
 * with a delay, such checks poll with WaitUntil instead of looking once.
 */
#include "cmder/cmder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmder/loop_cmd.h"
#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace cmder {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// 10 * 1024 * 1024, the same number as kMaxCapture in child.h; the two must change together.
constexpr size_t kCap = 10485760;

// Signal 0 delivers nothing and only tests for existence. An ended but unreaped member still
// counts, so this turns true only after reaping.
bool GroupGone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }

// Kills a process group the test left running, whatever the test's outcome.
struct GroupKiller {
  // A failed start also leaves -1 in Result::Pid. Without the check below, negating it would
  // signal process 1.
  pid_t pgid = -1;
  ~GroupKiller() {
    if (pgid > 0) kill(-pgid, SIGKILL);
  }
};

// Runs `name args` through a LoopCmd on `loop`; its outcome.
Result RunOnLoop(evloop::Loop& loop, const std::string& name, const std::vector<std::string>& args,
                 int timeout_seconds) {
  std::promise<Result> done;
  std::unique_ptr<LoopCmd> cmd;
  // LoopCmd has no lock of its own, so it is built and dropped through the loop, not on the test's
  // thread.
  loop.Call([&] {
    cmd = std::make_unique<LoopCmd>(loop, name, args, "", seconds(timeout_seconds),
                                    [&done](Result r) { done.set_value(std::move(r)); });
  });
  Result r = done.get_future().get();
  // After a normal end this only frees the object; after code 1002 the destructor also reaps the
  // killed program, waiting about 100 ms at most.
  loop.Call([&] { cmd.reset(); });
  return r;
}

Result LoopExecuteCmd(const std::string& command_line, int timeout_seconds) {
  evloop::Loop loop;
  EXPECT_TRUE(loop.Start().ok());
  return RunOnLoop(loop, "sh", {"-c", command_line}, timeout_seconds);
}

// The two ways to run a program: a waiting thread, or an event loop.
struct Runner {
  std::string name;
  std::function<Result(const std::string& command_line, int timeout_seconds)> run;
};
// Both entries take a command line and a time-out in seconds, so a test can loop over them and
// name the failing one.
const std::vector<Runner> kRunners = {
    {"Cmder", [](const std::string& line, int timeout) { return ExecuteCmd(line, "", timeout); }},
    {"LoopCmd", LoopExecuteCmd},
};

TEST(ExecuteCmdTest, OutcomeOfFinishedPrograms) {
  struct Case {
    std::string command_line;
    int code;
    std::string message;
    std::string out;
    std::string err;
  };
  // "$$" is the shell itself, so the KILL case ends the direct child by a signal. The last case
  // closes both streams 0.2 s before exiting: end of output must not be taken for the end of the
  // program, or the status 4 would be lost.
  const std::vector<Case> cases = {
      {"echo word", 0, "success", "word\n", ""},
      {"exit 3", 3, "exit status 3", "", ""},
      {"echo oops >&2; exit 255", 255, "exit status 255", "", "oops\n"},
      {"kill -KILL $$", -1, "signal: Killed", "", ""},
      {"cat", 0, "success", "", ""},  // standard input is empty, not ours
      {"echo early; exec >&- 2>&-; sleep 0.2; exit 4", 4, "exit status 4", "early\n", ""},
  };
  for (const Runner& runner : kRunners) {
    for (const auto& c : cases) {
      const std::string input = "input: " + runner.name + ", " + c.command_line;
      const Result r = runner.run(c.command_line, 10);
      EXPECT_EQ(r.Code, c.code) << input;
      EXPECT_EQ(r.ErrMsg, c.message) << input;
      EXPECT_EQ(r.Stdout, c.out) << input;
      EXPECT_EQ(r.Stderr, c.err) << input;
      EXPECT_GT(r.Pid, 0) << input;
      EXPECT_GT(r.StartTs, 0) << input;
      EXPECT_GE(r.StopTs, r.StartTs) << input;
    }
  }
}

// SIGTERM goes out after 1 s and must reach the sleep as well as the shell. If only the shell
// died, the sleep would hold the pipes open and the outcome would be 1002 at 2 s instead of -1.
TEST(ExecuteCmdTest, TimeoutTerminatesTheWholeGroup) {
  for (const Runner& runner : kRunners) {
    const auto start = steady_clock::now();
    const Result r = runner.run("sleep 30; echo late", 1);
    GroupKiller killer{r.Pid};
    EXPECT_LT(steady_clock::now() - start, seconds(10)) << runner.name;
    EXPECT_EQ(r.Code, -1) << runner.name;
    EXPECT_EQ(r.ErrMsg, "signal: Terminated") << runner.name;
    EXPECT_EQ(r.Stdout, "") << runner.name;
    // The shell's sleep was terminated with it; it may briefly linger until
    // reaped.
    EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(r.Pid); })) << runner.name;
  }
}

// An ignored signal stays ignored across exec, so the sleep survives SIGTERM too. With a time-out
// of 1, the signal goes out at 1 s and Execute gives up at 2 s, hence the lower bound on the
// elapsed time.
TEST(ExecuteCmdTest, ProgramIgnoringTerminationIsDetached) {
  const auto start = steady_clock::now();
  const Result r = ExecuteCmd("trap '' TERM; sleep 30", "", 1);
  GroupKiller killer{r.Pid};
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, seconds(2));
  EXPECT_LT(elapsed, seconds(10));
  EXPECT_EQ(r.Code, 1002);
  EXPECT_EQ(r.ErrMsg, "timeout too long, detach cmd");
  // The kill further down negates this pid, so the test must stop here if there is none.
  ASSERT_GT(r.Pid, 0);
  // Only the waiting task sets StopTs, after the program has ended, so the returned copy still has
  // the default.
  EXPECT_EQ(r.StopTs, -1);
  // Still running although its Cmder is gone; once killed, the detached
  // waiting task reaps it.
  EXPECT_FALSE(GroupGone(r.Pid));
  // SIGKILL cannot be ignored; it closes the pipes, which lets the waiting task finish draining
  // and go on to reap.
  kill(-r.Pid, SIGKILL);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(r.Pid); }));
}

// Same code and message as Cmder, but here GiveUp sends SIGKILL to the group before reporting.
TEST(LoopCmdTest, ProgramIgnoringTerminationIsKilledAtTwiceTheTimeout) {
  const Result r = LoopExecuteCmd("trap '' TERM; while :; do sleep 0.1; done", 1);
  GroupKiller killer{r.Pid};
  EXPECT_EQ(r.Code, 1002);
  EXPECT_EQ(r.ErrMsg, "timeout too long, detach cmd");
  ASSERT_GT(r.Pid, 0);
  // No task would ever wait for it, so it is not left running.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(r.Pid); }));
}

// The directory has one entry per thread of this process; names starting with a dot are "." and
// "..".
int Threads() {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST(LoopCmdTest, ProgramsCostTheLoopNoThread) {
  evloop::Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  // Counted after Start, so a thread the loop needs for itself is already included.
  const int before = Threads();
  std::vector<std::unique_ptr<LoopCmd>> cmds(20);
  std::atomic<int> ended{0};
  loop.Call([&] {
    for (auto& cmd : cmds) {
      cmd = std::make_unique<LoopCmd>(loop, "sleep", std::vector<std::string>{"0.5"}, "", seconds(10),
                                      [&ended](const Result&) { ++ended; });
    }
  });
  // The programs sleep for 0.5 s, so this count has to come right after the launch, before any
  // waiting.
  EXPECT_EQ(Threads(), before) << "while 20 programs run";
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ended == 20; }));
  loop.Call([&] { cmds.clear(); });
}

TEST(LoopCmdTest, DroppingARunningProgramKillsItsGroup) {
  testing_util::TempDir dir;
  // The shell writes "$$", its own pid and thus the group id, after putting the sleep in the
  // background. Once the file can be read, the group has two members to kill.
  const std::string pidFile = dir.path() + "/pid";
  evloop::Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  std::unique_ptr<LoopCmd> cmd;
  loop.Call([&] {
    cmd = std::make_unique<LoopCmd>(loop, "sh",
                                    std::vector<std::string>{"-c", "sleep 30 & echo $$ > " + pidFile + "; wait"}, "",
                                    seconds(60), [](const Result&) { ADD_FAILURE() << "no outcome once dropped"; });
  });
  pid_t pid = -1;
  // The file may be missing or still empty at first, so each try opens it again and needs a
  // positive number.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return (std::ifstream(pidFile) >> pid) && pid > 0; }));
  GroupKiller killer{pid};
  // The destructor kills the group without calling Finish, so the callback that reports a failure
  // must not run.
  loop.Call([&] { cmd.reset(); });
  EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(pid); }));
}

TEST(CmderTest, MissingProgramFailsToStart) {
  evloop::Loop loop;
  ASSERT_TRUE(loop.Start().ok());
  // The name has no slash, so both runners must give the search-path message rather than the plain
  // errno text.
  const std::vector<std::pair<std::string, std::function<Result()>>> runs = {
      {"Cmder", [] { return NewCmder("nosuchprog-speedtest", {"-x"})->Execute(5); }},
      {"LoopCmd", [&loop] { return RunOnLoop(loop, "nosuchprog-speedtest", {"-x"}, 5); }},
  };
  for (const auto& [name, run] : runs) {
    const Result r = run();
    EXPECT_EQ(r.Code, 1003) << name;
    EXPECT_EQ(r.ErrMsg, "exec: \"nosuchprog-speedtest\": executable file not found in $PATH") << name;
    EXPECT_GT(r.StartTs, 0) << name;
    EXPECT_EQ(r.StartTs, r.StopTs) << name;
    EXPECT_EQ(r.Pid, -1) << name;
  }
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // Empty `old_` means the variable was unset, which differs from set to an empty text, so it is
    // removed again.
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The environment is collected in the Cmder constructor, so both variables must be set before
// ExecuteCmd. Had the inherited COLUMNS=80 been passed on beside the new entry, grep could print a
// second line.
TEST(CmderTest, ChildSeesColumns512) {
  const ScopedEnv columns("COLUMNS", "80");
  const ScopedEnv marker("CMDER_TEST_MARKER", "inherited");
  const Result r = ExecuteCmd("env | grep -E '^(COLUMNS|CMDER_TEST_MARKER)=' | sort", "", 10);
  EXPECT_EQ(r.Code, 0) << r.ErrMsg;
  EXPECT_EQ(r.Stdout, "CMDER_TEST_MARKER=inherited\nCOLUMNS=512\n");
}

TEST(CmderTest, WorkingDirectory) {
  testing_util::TempDir dir;
  dir.Write("marker", "here");
  const Result in_dir = ExecuteCmd("cat marker", dir.path(), 10);
  EXPECT_EQ(in_dir.Code, 0) << in_dir.ErrMsg;
  EXPECT_EQ(in_dir.Stdout, "here");

  // The directory is checked before the spawn, so the message names the directory and not "sh".
  const std::string missing = dir.path() + "/missing";
  const Result r = ExecuteCmd("true", missing, 10);
  EXPECT_EQ(r.Code, 1003);
  EXPECT_EQ(r.ErrMsg, "chdir " + missing + ": No such file or directory");
}

// Each stream gets 11000000 bytes or more against a limit of 10485760. Code 0 shows that reading
// went on past the limit, since head would otherwise block on a full pipe until the time-out.
TEST(CmderTest, CapturesAtMostTenMiBPerStream) {
  const Result r = ExecuteCmd("head -c 11000000 /dev/zero; head -c 11000000 /dev/zero >&2; echo done >&2", "", 30);
  EXPECT_EQ(r.Code, 0) << r.ErrMsg;
  for (const std::string* captured : {&r.Stdout, &r.Stderr}) {
    EXPECT_LE(captured->size(), kCap);
    // A read that does not fit whole is dropped, so a little less may remain.
    EXPECT_GT(captured->size(), kCap - 65536);
  }
}

// The first Stop finds a program not yet started, the second one that is already reaped; both give
// the same error.
TEST(CmderTest, StopNeedsARunningProgram) {
  auto cmd = NewCmder("true", {});
  EXPECT_EQ(cmd->Stop().message(), "cmder isn't running");
  EXPECT_EQ(cmd->Execute(10).Code, 0);
  EXPECT_EQ(cmd->Stop().message(), "cmder isn't running");
}

TEST(CmderTest, StopTerminatesAStartedProgram) {
  auto cmd = NewCmder("sleep", {"30"});
  cmd->Start();
  // Start returns before the background task has spawned the program, and Stop fails until then,
  // so it is retried.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return cmd->Stop().ok(); }));
  // Start inside Execute does nothing here; the call only waits for the program already signalled.
  const Result r = cmd->Execute(10);
  GroupKiller killer{r.Pid};
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.ErrMsg, "signal: Terminated");
}

TEST(CmderTest, RunsAtMostOnce) {
  testing_util::TempDir dir;
  // Each run appends one "x" to the file, so its content counts the runs.
  auto cmd = NewCmder("sh", {"-c", "echo x >> runs; echo ran"});
  cmd->SetDir(dir.path());
  const Result first = cmd->Execute(10);
  cmd->Start();
  // `done` stays true after the first run, so this returns the stored result at once, with the
  // same pid and output.
  const Result second = cmd->Execute(10);
  EXPECT_EQ(first.Stdout, "ran\n");
  EXPECT_EQ(second.Stdout, "ran\n");
  EXPECT_EQ(second.Pid, first.Pid);
  std::ifstream runs(dir.path() + "/runs");
  std::stringstream content;
  content << runs.rdbuf();
  EXPECT_EQ(content.str(), "x\n");
}

}  // namespace
}  // namespace cmder
