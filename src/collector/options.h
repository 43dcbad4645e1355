// The command line of the speedtest-collector program. Plain values;
// ParseOptions and WriteHelp are thread-safe.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/flag.h"
#include "collector/server.h"

namespace collector {

// Where a packaged collector keeps its records.
inline constexpr char kDefaultDb[] = "/var/lib/speedtest/collector.db";

struct Options {
  ServerConfig server;
  std::string db = kDefaultDb;  // SQLite file or postgresql:// URL
  int64_t retention_days = 0;   // 0 keeps every record
  bool verbose = false;
  bool help = false;  // nothing else is checked when set
};

// The path of the tool's default report_url: where the tool posts unless
// told otherwise.
std::string DefaultIngestPath();

// The option table ParseOptions reads; the manual page is written from it.
std::vector<cli::Flag> Flags();

// `args` without the program name.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

void WriteHelp(std::ostream& out);

}  // namespace collector
