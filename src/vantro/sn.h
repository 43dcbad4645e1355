// The device serial number (SN) as the node pullers and the report record
// see it: the same sources as auth::GetSNFromFile, but the files are taken
// untrimmed. Read afresh on every call (nothing is cached); thread-safe.
#pragma once

#include <string>

#include "auth/sn.h"
#include "base/status.h"
#include "common/logger.h"

namespace vantro {

// The first valid SN of the host's sources (the order of
// auth::GetSNFromFile); else the last source's error, in which case callers
// use a default of their own.
base::Result<std::string> ReadSN(const common::Logger& log = {});

// The content of /tmp/.efuse_sn exactly as `cat` prints it, or "unknown"
// when the shell command fails.
std::string GetSN();

// The file at `path` as read, newlines and spaces included, when it passes
// auth::CheckSN; otherwise the read error or "sn invaild: <content>".
base::Result<std::string> readSN(const std::string& path, const common::Logger& log = {});

// The host-name form "ZUNO_...", the same as auth's.
using auth::getZUNOSN;

}  // namespace vantro
