// speedtest-docgen DIRECTORY: writes the manual pages, the bash completion
// and the example settings file from the programs' option tables and the
// build's settings defaults. Run by the build; not installed.
#include <iostream>

#include "cmd/app.h"
#include "docgen/documents.h"
#include "collector/options.h"
#include "node/options.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: speedtest-docgen DIRECTORY\n";
    return 1;
  }
  // The build's defaults; a settings file on the building machine plays no part.
  const settings::Settings defaults = settings::Defaults();
  const base::Result<std::vector<docgen::Document>> documents =
      docgen::Documents(cmd::NewApp(nullptr, nullptr), node::Flags(), collector::Flags(), defaults);
  base::Status written = documents.ok() ? docgen::WriteDocuments(*documents, argv[1]) : documents.status();
  if (!written.ok()) {
    std::cerr << "speedtest-docgen: " << written.message() << "\n";
    return 1;
  }
  return 0;
}
