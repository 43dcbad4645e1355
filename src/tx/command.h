// The `tx` command's action: validates the options, builds the lines side
// by side and tests each on the process's loops until one shared deadline,
// prints the results and posts the report. Called once per process.
#pragma once

#include <cstddef>

#include "base/status.h"
#include "cli/context.h"

namespace tx {

// The most lines built at once, each on a thread of its own while it is
// built: with the main thread, a loop per core and the control loop, the
// process stays within twice its cores plus 8 threads however many lines
// it has.
size_t MostBuilders();

base::Status Run(const cli::Context& ctx);

}  // namespace tx
