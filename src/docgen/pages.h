// The manual pages of speedtest(1), speedtest-node(1) and
// speedtest-collector(1), written from the
// option tables the programs parse with, so that the pages cannot drift
// from the parsers. Stateless functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/flag.h"

namespace docgen {

// What the parser adds to every command line besides the tables' options.
inline constexpr const char* kHelpSpellings[] = {"--help", "-h"};
inline constexpr const char* kVersionSpellings[] = {"--version", "-v"};

// An environment variable that the download command reads in place of one
// of its options.
struct Override {
  std::string variable;
  std::string option;
};
const std::vector<Override>& RxOverrides();

// `app` is the command tree of cmd::NewApp; its version text's first line
// goes into the page footer.
std::string SpeedtestPage(const cli::App& app);

// `flags` is node::Flags(); `version` as in the speedtest page.
std::string NodePage(const std::vector<cli::Flag>& flags, const std::string& version);

// `flags` is collector::Flags(); `version` as in the speedtest page.
std::string CollectorPage(const std::vector<cli::Flag>& flags, const std::string& version);

}  // namespace docgen
