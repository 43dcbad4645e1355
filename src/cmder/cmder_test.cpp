#include "cmder/cmder.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/temp_dir.h"
#include "testing_util/wait.h"

namespace cmder {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr size_t kCap = 10485760;

bool GroupGone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }

// Kills a process group the test left running, whatever the test's outcome.
struct GroupKiller {
  pid_t pgid = -1;
  ~GroupKiller() {
    if (pgid > 0) kill(-pgid, SIGKILL);
  }
};

TEST(ExecuteCmdTest, OutcomeOfFinishedPrograms) {
  struct Case {
    std::string command_line;
    int code;
    std::string message;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"echo word", 0, "success", "word\n", ""},
      {"exit 3", 3, "exit status 3", "", ""},
      {"echo oops >&2; exit 255", 255, "exit status 255", "", "oops\n"},
      {"kill -KILL $$", -1, "signal: Killed", "", ""},
      {"cat", 0, "success", "", ""},  // standard input is empty, not ours
  };
  for (const auto& c : cases) {
    const Result r = ExecuteCmd(c.command_line, "", 10);
    EXPECT_EQ(r.Code, c.code) << "input: " << c.command_line;
    EXPECT_EQ(r.ErrMsg, c.message) << "input: " << c.command_line;
    EXPECT_EQ(r.Stdout, c.out) << "input: " << c.command_line;
    EXPECT_EQ(r.Stderr, c.err) << "input: " << c.command_line;
    EXPECT_GT(r.Pid, 0) << "input: " << c.command_line;
    EXPECT_GT(r.StartTs, 0) << "input: " << c.command_line;
    EXPECT_GE(r.StopTs, r.StartTs) << "input: " << c.command_line;
  }
}

TEST(ExecuteCmdTest, TimeoutTerminatesTheWholeGroup) {
  const auto start = steady_clock::now();
  const Result r = ExecuteCmd("sleep 30; echo late", "", 1);
  GroupKiller killer{r.Pid};
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.ErrMsg, "signal: Terminated");
  EXPECT_EQ(r.Stdout, "");
  // The shell's sleep was terminated with it; it may briefly linger until
  // reaped.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(r.Pid); }));
}

TEST(ExecuteCmdTest, ProgramIgnoringTerminationIsDetached) {
  const auto start = steady_clock::now();
  const Result r = ExecuteCmd("trap '' TERM; sleep 30", "", 1);
  GroupKiller killer{r.Pid};
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, seconds(2));
  EXPECT_LT(elapsed, seconds(10));
  EXPECT_EQ(r.Code, 1002);
  EXPECT_EQ(r.ErrMsg, "timeout too long, detach cmd");
  ASSERT_GT(r.Pid, 0);
  EXPECT_EQ(r.StopTs, -1);
  // Still running although its Cmder is gone; once killed, the detached
  // waiting task reaps it.
  EXPECT_FALSE(GroupGone(r.Pid));
  kill(-r.Pid, SIGKILL);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return GroupGone(r.Pid); }));
}

TEST(CmderTest, MissingProgramFailsToStart) {
  auto cmd = NewCmder("nosuchprog-speedtest", {"-x"});
  const Result r = cmd->Execute(5);
  EXPECT_EQ(r.Code, 1003);
  EXPECT_EQ(r.ErrMsg, "exec: \"nosuchprog-speedtest\": executable file not found in $PATH");
  EXPECT_GT(r.StartTs, 0);
  EXPECT_EQ(r.StartTs, r.StopTs);
  EXPECT_EQ(r.Pid, -1);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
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

  const std::string missing = dir.path() + "/missing";
  const Result r = ExecuteCmd("true", missing, 10);
  EXPECT_EQ(r.Code, 1003);
  EXPECT_EQ(r.ErrMsg, "chdir " + missing + ": No such file or directory");
}

TEST(CmderTest, CapturesAtMostTenMiBPerStream) {
  const Result r = ExecuteCmd("head -c 11000000 /dev/zero; head -c 11000000 /dev/zero >&2; echo done >&2", "", 30);
  EXPECT_EQ(r.Code, 0) << r.ErrMsg;
  for (const std::string* captured : {&r.Stdout, &r.Stderr}) {
    EXPECT_LE(captured->size(), kCap);
    // A read that does not fit whole is dropped, so a little less may remain.
    EXPECT_GT(captured->size(), kCap - 65536);
  }
}

TEST(CmderTest, StopNeedsARunningProgram) {
  auto cmd = NewCmder("true", {});
  EXPECT_EQ(cmd->Stop().message(), "cmder isn't running");
  EXPECT_EQ(cmd->Execute(10).Code, 0);
  EXPECT_EQ(cmd->Stop().message(), "cmder isn't running");
}

TEST(CmderTest, StopTerminatesAStartedProgram) {
  auto cmd = NewCmder("sleep", {"30"});
  cmd->Start();
  ASSERT_TRUE(testing_util::WaitUntil([&] { return cmd->Stop().ok(); }));
  const Result r = cmd->Execute(10);
  GroupKiller killer{r.Pid};
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.ErrMsg, "signal: Terminated");
}

TEST(CmderTest, RunsAtMostOnce) {
  testing_util::TempDir dir;
  auto cmd = NewCmder("sh", {"-c", "echo x >> runs; echo ran"});
  cmd->SetDir(dir.path());
  const Result first = cmd->Execute(10);
  cmd->Start();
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
