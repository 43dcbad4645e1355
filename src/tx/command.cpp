#include "tx/command.h"

#include "common/logger.h"
#include "tx/options.h"

namespace tx {

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  auto logger = common::NewCommandLogger(opts->Quiet, opts->Verbose);
  if (!logger.ok()) return logger.status();
  auto lines = Lines(*opts);
  if (!lines.ok()) return lines.status();
  return base::Errorf("test engine not available in this build");
}

}  // namespace tx
