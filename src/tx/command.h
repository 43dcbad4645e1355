// The `tx` command's action: validates the options and runs the test.
#pragma once

#include "base/status.h"
#include "cli/context.h"

namespace tx {

base::Status Run(const cli::Context& ctx);

}  // namespace tx
