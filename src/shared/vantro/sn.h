// The device serial number (SN) of the shared speed-test library, sent in
// the "req_sn" header of HTTP and CDN requests. Each SN file is read with
// `cat` through the shell, unvalidated and untrimmed, afresh on every call.
// Thread-safe.
#pragma once

#include <string>

#include "base/status.h"

namespace shared::vantro {

// The SN from readSN, or "default_amd64" when it fails.
std::string GetSN();

// The first SN file that `cat` prints, in order: /tmp/.efuse_sn,
// /etc/korvel/hostname (verbatim), /etc/korvel/.efuse_sn, /tmp/miner_sn;
// else the last one's error.
base::Result<std::string> readSN();

// The standard output of "/bin/sh -c 'cat <path>'", unchanged (an empty file
// gives ""); the runner's message when the shell fails or exits non-zero.
base::Result<std::string> readSNFromFile(const std::string& path);

}  // namespace shared::vantro
