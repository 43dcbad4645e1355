// The validated device serial number (SN) that authenticates this host to
// speed-test server nodes, read afresh from the host's SN files on every
// call (nothing is cached). Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "common/logger.h"

namespace auth {

// The first valid SN of the host's sources, in order: /etc/mestra/miner_sn,
// /etc/korvel/.efuse_sn, /tmp/.efuse_sn, the host-name form, /tmp/miner_sn.
// "unknow" when none yields one.
std::string GetSNFromFile(const common::Logger& log = {});

// The file at `path` with leading and trailing spaces and newlines cut,
// when it passes CheckSN; otherwise the read error or "sn invaild: <text>".
base::Result<std::string> readSN(const std::string& path, const common::Logger& log = {});

// "ZUNO_" followed by the content of /etc/korvel/hostname with every "-"
// turned into "_"; nothing is trimmed or validated.
base::Result<std::string> getZUNOSN();

// Building blocks shared with the vantro readers.

// `sn` itself when it has at least 4 bytes and an "_" (logged at info
// level); "sn invaild: <sn>" otherwise, with a warning when only the "_" is
// missing.
base::Result<std::string> CheckSN(const std::string& sn, const common::Logger& log = {});

// Reads one SN file, e.g. readSN above.
using SNFileReader = std::function<base::Result<std::string>(const std::string& path)>;

// Walks the sources in the order of GetSNFromFile, reading the files with
// `read`; the first SN wins, else the error of the last source.
base::Result<std::string> SearchSN(const SNFileReader& read);

}  // namespace auth
