// The `tx` command's action: validates the options, tests every line in a
// worker thread of its own until one shared deadline, prints the results
// and posts the report. Called once per process.
#pragma once

#include "base/status.h"
#include "cli/context.h"

namespace tx {

base::Status Run(const cli::Context& ctx);

}  // namespace tx
