#include "node/program.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/logger.h"
#include "node/options.h"
#include "node/server.h"
#include "settings/settings.h"

namespace node {
namespace {

// Connection threads need little stack; thousands of them should not each
// reserve the default 8 MiB.
constexpr size_t kThreadStack = 256 << 10;

// Where a thread's static TLS does not fit the small stack (ThreadSanitizer
// keeps its per-thread state there), no thread could start: a probe thread
// tells, and the default stays.
void UseSmallThreadStacks(const common::Logger& log) {
  pthread_attr_t original;
  pthread_attr_t small;
  int rc = pthread_getattr_default_np(&original);
  if (rc == 0) rc = pthread_getattr_default_np(&small);
  if (rc == 0) rc = pthread_attr_setstacksize(&small, kThreadStack);
  if (rc == 0) rc = pthread_setattr_default_np(&small);
  if (rc == 0) {
    pthread_t probe;
    rc = pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (rc == 0) {
      pthread_join(probe, nullptr);
    } else {
      pthread_setattr_default_np(&original);
    }
  }
  if (rc != 0) log.Warnw("cannot set the thread stack size", {{"error", std::strerror(rc)}});
}

// Blocked in every thread, so that only the main thread's sigwait sees them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Errorf("getrlimit: %s", std::strerror(errno));
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Errorf("setrlimit: %s", std::strerror(errno));
  return {};
}

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  base::Result<Options> options = ParseOptions(args);
  if (!options.ok()) {
    err << "speedtest-node: " << options.message() << "\nsee speedtest-node --help\n";
    return 1;
  }
  if (options->help) {
    WriteHelp(out);
    return 0;
  }
  base::Result<settings::Settings> loaded = settings::LoadFile(settings::FilePath());
  if (!loaded.ok()) {
    err << loaded.message() << "\n";
    return 1;
  }
  settings::Install(std::move(*loaded));
  const base::Result<common::Logger> log = common::NewStdLoggerImpl(options->verbose ? -1 : 0);
  if (!log.ok()) {
    err << log.message() << "\n";
    return 1;
  }
  // Every copy of the build knows its default salt, so anyone could sign for
  // a node that keeps it.
  if (settings::Current().sn_salt == settings::Defaults().sn_salt) {
    log->Warnw("the signing salt is the build's default: set sn_salt in the settings file");
  }
  if (base::Status raised = RaiseOpenFileLimit(); !raised.ok()) {
    log->Warnw("cannot raise the open file limit", {{"error", raised.message()}});
  }
  UseSmallThreadStacks(*log);
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Server server(std::move(*options), *log);
  if (base::Status started = server.Start(); !started.ok()) {
    log->Errorw("start fail", {{"error", started.message()}});
    err << started.message() << "\n";
    return 1;
  }
  for (const Listening& l : server.listening()) out << "listening " << l.proto << " " << l.address << "\n";
  out.flush();
  int caught = 0;
  sigwait(&stop_signals, &caught);
  log->Infow("stopping", {{"signal", strsignal(caught)}});
  server.Stop();
  log->Infow("stopped");
  return 0;
}

}  // namespace node
