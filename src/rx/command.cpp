#include "rx/command.h"

#include "rx/options.h"

namespace rx {

base::Status Run(const cli::Context& ctx) {
  auto opts = ReadOptions(ctx);
  if (!opts.ok()) return opts.status();
  return base::Errorf("test engine not available in this build");
}

}  // namespace rx
