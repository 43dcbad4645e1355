/*
 * Tries up to four files in a fixed order and takes the first that `cat` prints with exit status
 * 0. The content plays no part in the choice, so an empty file ends the search with an empty SN.
 */
#include "shared/vantro/sn.h"

#include "base/host_paths.h"
#include "cmder/cmder.h"
#include "misc/shell.h"

namespace shared::vantro {
namespace {

constexpr int kCatTimeoutSeconds = 10;

}  // namespace

std::string GetSN() {
  const base::Result<std::string> sn = readSN();
  return sn.ok() ? *sn : "default_amd64";
}

base::Result<std::string> readSN() {
  base::Result<std::string> sn = readSNFromFile(base::HostPath("/tmp/.efuse_sn"));
  if (sn.ok()) return sn;
  sn = readSNFromFile(base::HostPath("/etc/korvel/hostname"));
  if (sn.ok()) return sn;
  sn = readSNFromFile(base::HostPath("/etc/korvel/.efuse_sn"));
  if (sn.ok()) return sn;
  return readSNFromFile(base::HostPath("/tmp/miner_sn"));
}

base::Result<std::string> readSNFromFile(const std::string& path) {
  // Quoting keeps a path with spaces or a semicolon a single argument of `cat`.
  const cmder::Result run =
      cmder::NewCmder("/bin/sh", {"-c", "cat " + misc::ShellQuote(path)})->Execute(kCatTimeoutSeconds);
  if (run.Code != 0) return base::Status::Error(run.ErrMsg);
  return run.Stdout;
}

}  // namespace shared::vantro
