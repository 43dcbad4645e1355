/*
 * Runs the collector in fixed order: options, logger, store, signal mask, server, then a loop on
 * the main thread that sweeps and waits for a signal. A step that fails writes its reason and
 * returns 1, so later steps can rely on earlier ones. Store and logger are declared before the
 * server that is handed them, and so are destroyed after it.
 */
#include "collector/program.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <ctime>

#include "collector/options.h"
#include "collector/server.h"
#include "collector/store.h"
#include "common/logger.h"

namespace collector {
namespace {

// How often old records are swept when a retention is set.
constexpr std::chrono::hours kSweepEvery{1};

void Sweep(Store& store, int64_t days, const common::Logger& log) {
  // With days 1 at 1700000000 the limit is 1699913600.
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) - days * 86400;
  const base::Result<int64_t> deleted = store.DeleteBefore(before);
  if (!deleted.ok()) {
    log.Errorw("retention sweep failed", {{"error", deleted.message()}});
  } else if (*deleted > 0) {
    log.Infow("old records deleted", {{"records", *deleted}});
  }
}

}  // namespace

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  base::Result<Options> options = ParseOptions(args);
  if (!options.ok()) {
    err << "speedtest-collector: " << options.message() << "\nsee speedtest-collector --help\n";
    return 1;
  }
  if (options->help) {
    WriteHelp(out);
    return 0;
  }
  const base::Result<common::Logger> log = common::NewStdLoggerImpl(options->verbose ? -1 : 0);
  if (!log.ok()) {
    err << log.message() << "\n";
    return 1;
  }
  base::Result<std::unique_ptr<Database>> db = OpenDatabase(options->db);
  // A database that failed to open passes its status on as the store's, so the one check below
  // covers both.
  base::Result<std::unique_ptr<Store>> store =
      db.ok() ? Store::Open(std::move(*db), options->server.verdict.share, options->server.verdict.window)
              : base::Result<std::unique_ptr<Store>>(db.status());
  if (!store.ok()) {
    log->Errorw("open the store failed", {{"error", store.message()}});
    err << store.message() << "\n";
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started after this inherit the mask, so a stop signal stays pending for sigtimedwait
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Server server(**store, options->server, *log);
  if (base::Status started = server.Start(); !started.ok()) {
    log->Errorw("start fail", {{"error", started.message()}});
    err << started.message() << "\n";
    return 1;
  }
  out << "listening http " << options->server.host << ":" << server.port() << "\n";
  out.flush();
  const timespec sweep_every{std::chrono::seconds(kSweepEvery).count(), 0};
  int caught = -1;
  do {
    if (options->retention_days > 0) Sweep(**store, options->retention_days, *log);
    // -1 means the hour ran out or the wait was interrupted, and either leads to another sweep. A
    // signal that came during a sweep is taken here.
    caught = sigtimedwait(&stop, nullptr, &sweep_every);
  } while (caught < 0);
  log->Infow("stopping", {{"signal", strsignal(caught)}});
  server.Stop();
  return 0;
}

}  // namespace collector
