// The speedtest program: loads the run-time settings and runs the command
// tree on the process arguments.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/app.h"
#include "rx/command.h"
#include "settings/settings.h"
#include "tx/command.h"

int main(int argc, char** argv) {
  base::Result<settings::Settings> loaded = settings::LoadFile(settings::FilePath());
  if (!loaded.ok()) {
    std::cerr << loaded.message() << "\n";
    return 1;
  }
  settings::Install(std::move(*loaded));
  const cli::App app = cmd::NewApp(tx::Run, rx::Run);
  return app.Run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
