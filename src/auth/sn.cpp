/*
 * Finds this host's SN by trying a fixed list of sources until one succeeds. SearchSN owns the
 * order and takes the file reader as a parameter; GetSNFromFile passes readSN, which reads, trims
 * and validates through CheckSN. The host-name source goes around that reader and its checks.
 */
#include "auth/sn.h"

#include <algorithm>
#include <string_view>

#include "base/file.h"
#include "base/host_paths.h"
#include "common/redact.h"

namespace auth {
namespace {

constexpr std::string_view kCutSet = " \n";

std::string TrimSpacesAndNewlines(const std::string& text) {
  const size_t begin = text.find_first_not_of(kCutSet);
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(kCutSet);
  // For " ABC_123 \n" begin is 1 and end is 7, so 7 characters are kept.
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string GetSNFromFile(const common::Logger& log) {
  const base::Result<std::string> sn =
      SearchSN([&log](const std::string& path) { return readSN(path, log); });
  return sn.ok() ? *sn : "unknow";
}

base::Result<std::string> readSN(const std::string& path, const common::Logger& log) {
  const base::Result<std::string> content = base::ReadFile(path);
  if (!content.ok()) return content.status();
  return CheckSN(TrimSpacesAndNewlines(*content), log);
}

base::Result<std::string> getZUNOSN() {
  base::Result<std::string> host = base::ReadFile(base::HostPath("/etc/korvel/hostname"));
  if (!host.ok()) return host.status();
  std::string sn = "ZUNO_" + *host;
  std::replace(sn.begin(), sn.end(), '-', '_');
  return sn;
}

base::Result<std::string> CheckSN(const std::string& sn, const common::Logger& log) {
  // Length is tested first, so a short text fails without the warning.
  if (sn.size() >= 4) {
    if (sn.find('_') != std::string::npos) {
      log.Infof("SN is%s", common::Masked(sn));
      return sn;
    }
    log.Warnw("SN not have _");
  }
  return base::Status::Error("sn invaild: " + sn);
}

base::Result<std::string> SearchSN(const SNFileReader& read) {
  base::Result<std::string> sn = read(base::HostPath("/etc/mestra/miner_sn"));
  if (sn.ok()) return sn;
  sn = read(base::HostPath("/etc/korvel/.efuse_sn"));
  if (sn.ok()) return sn;
  sn = read(base::HostPath("/tmp/.efuse_sn"));
  if (sn.ok()) return sn;
  // Succeeds whenever the hostname file can be read, even if empty, so the last source is reached
  // only when that read fails.
  sn = getZUNOSN();
  if (sn.ok()) return sn;
  return read(base::HostPath("/tmp/miner_sn"));
}

}  // namespace auth
