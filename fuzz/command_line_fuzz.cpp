// Command lines run against the program's real command tree, the input's
// NUL bytes separating the arguments. The commands' actions read and
// validate their options, where the sizes and durations meet arithmetic,
// and return: no test runs and nothing goes on the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/app.h"
#include "rx/options.h"
#include "tx/options.h"

namespace {

std::vector<std::string> Argv(std::string_view input) {
  std::vector<std::string> argv{"speedtest"};
  if (input.empty()) return argv;
  for (;;) {
    const size_t end = input.find('\0');
    argv.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return argv;
    input.remove_prefix(end + 1);
  }
}

// The host's interfaces would make runs differ from machine to machine.
base::Result<std::vector<rx::Interface>> NoInterfaces() { return std::vector<rx::Interface>{}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cli::App app =
      cmd::NewApp([](const cli::Context& ctx) { return tx::ReadOptions(ctx).status(); },
                  [](const cli::Context& ctx) { return rx::ReadOptions(ctx, NoInterfaces).status(); });
  std::ostringstream out;
  std::ostringstream err;
  const int status = app.Run(Argv(std::string_view(reinterpret_cast<const char*>(data), size)), out, err);
  if (status != 0 && status != 1) std::abort();
  return 0;
}
