/*
 * Reads the SN in two ways: ReadSN lets auth::SearchSN call readSN for the paths it supplies and
 * can return an error, while GetSN runs cat through a shell and falls back to a fixed word.
 */
#include "vantro/sn.h"

#include "base/file.h"
#include "base/host_paths.h"
#include "cmder/cmder.h"
#include "misc/shell.h"

namespace vantro {
namespace {

constexpr int kCatTimeoutSeconds = 10;

}  // namespace

base::Result<std::string> ReadSN(const common::Logger& log) {
  return auth::SearchSN([&log](const std::string& path) { return readSN(path, log); });
}

std::string GetSN() {
  // Quoted because the path becomes part of a shell command line.
  const std::string command = "cat " + misc::ShellQuote(base::HostPath("/tmp/.efuse_sn"));
  const cmder::Result run = cmder::NewCmder("/bin/sh", {"-c", command})->Execute(kCatTimeoutSeconds);
  // A nonzero code gives "unknown", so callers get no error to test.
  return run.Code == 0 ? run.Stdout : "unknown";
}

base::Result<std::string> readSN(const std::string& path, const common::Logger& log) {
  const base::Result<std::string> content = base::ReadFile(path);
  if (!content.ok()) return content.status();
  return auth::CheckSN(*content, log);
}

}  // namespace vantro
