/*
 * Drives the lab script as a child process and turns its exit status into a `base::Status`. `Up`
 * clears leftovers, picks a fresh id, builds the lines and turns on counting for each; the id then
 * names the namespaces and is passed to every later command on that lab, down to the destructor's
 * "down".
 */
#include "testing_util/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>

#include "testing_util/program.h"

namespace testing_util {
namespace {

// `args` must not be empty: its first element is the script's command and also names the failure,
// with the script's stderr as the reason.
base::Status RunScript(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SPEEDTEST_LAB_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  // The relay of lines with delay is the one this build made.
  const ProgramRun run = RunProgram(argv, {{"LAB_RELAY", BinPath("lab-relay")}});
  if (run.exit_status != 0) return base::Errorf("lab %s: %s", args[0].c_str(), run.err.c_str());
  return {};
}

// Unique per process and call, and led by our pid so that a later run can
// clean up after a test that was killed.
std::string NewId() {
  static std::atomic<int> next{0};
  return std::to_string(getpid()) + "-" + std::to_string(next++);
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

base::Status EnterNetns(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  const int rc = setns(fd, CLONE_NEWNET);
  // Saved before `close`, which may overwrite `errno`.
  const int err = errno;
  close(fd);
  if (rc != 0) return base::Errorf("setns %s: %s", ns.c_str(), std::strerror(err));
  return {};
}

base::Result<std::unique_ptr<Lab>> Lab::Up(const std::vector<std::string>& rates) {
  if (!IsRoot()) return base::Errorf("the line lab needs root");
  (void)RunScript({"clean"});
  // The object exists before the script runs, so its destructor also cleans up when counting fails
  // for a later line. `make_unique` cannot reach the private constructor.
  std::unique_ptr<Lab> lab(new Lab(NewId()));
  std::vector<std::string> args = {"up", lab->id_};
  args.insert(args.end(), rates.begin(), rates.end());
  base::Status up = RunScript(args);
  if (!up.ok()) return up;  // the destructor removes what was made
  for (size_t line = 1; line <= rates.size(); ++line) {
    base::Status count = RunScript({"count", lab->id_, std::to_string(line), "both"});
    if (!count.ok()) return count;
  }
  return lab;
}

// `host_ns_` reads the member `id_`, not the moved-from parameter, and so relies on `id_` being
// declared first.
Lab::Lab(std::string id) : id_(std::move(id)), host_ns_("sthost-" + id_) {}

Lab::~Lab() { (void)RunScript({"down", id_}); }

std::string Lab::NodeNs(int line) const { return "stnode" + std::to_string(line) + "-" + id_; }
std::string Lab::LineNic(int line) { return "line" + std::to_string(line); }
// The line number is the third octet of the address, so it has to stay within 255.
std::string Lab::HostAddr(int line) { return "198.18." + std::to_string(line) + ".1"; }
std::string Lab::NodeAddr(int line) { return "198.18." + std::to_string(line) + ".2"; }

// Rates are in thousandths: 5 means 0.5 percent.
base::Status Lab::Loss(int line, int permille) const {
  return RunScript({"loss", id_, std::to_string(line), std::to_string(permille)});
}

base::Status Lab::Delay(int line, int ms, int permille) const {
  return RunScript({"delay", id_, std::to_string(line), std::to_string(ms), std::to_string(permille)});
}

base::Status Lab::Police(int line, int permille) const {
  return RunScript({"police", id_, std::to_string(line), std::to_string(permille)});
}

base::Status Lab::Limit(int line, int64_t bytes_per_second) const {
  return RunScript({"limit", id_, std::to_string(line), std::to_string(bytes_per_second)});
}

// Gives "ip netns exec <ns>" followed by `argv` as separate arguments, so no shell quoting is
// involved.
std::vector<std::string> Lab::InNs(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace testing_util
