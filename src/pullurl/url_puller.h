// The download URLs of one line in the URL modes of the download test: large
// public files (from the host's URL list file, else the built-in list) that
// the line can actually fetch, or generated CDN URLs. A puller holds only its
// logger and settings; its calls may run from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/status.h"
#include "common/logger.h"
#include "dialer/dialer.h"

namespace pullurl {

// One URL per line, lines separated by "\r\n".
inline constexpr char kUrlsFile[] =
    "/usr/local/mestra/korvel/system/miner.plugin-netd.ipk/tool/download_benchmark_urls";

// How long one URL's check may take in all, connecting included.
inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(15);

// Checking threads for a list of `urls`: half of it, at least 1, at most 100.
size_t CheckWorkers(size_t urls);

class urlPuller {
 public:
  // No check lasts past `deadline`.
  explicit urlPuller(common::Logger logger, std::chrono::milliseconds checkTimeout = kCheckTimeout,
                     base::Deadline deadline = base::kNoDeadline);

  // At most `count` URLs that answer 200 to a GET from the line with the bind
  // address `ip` and device `nic` (either may be empty), in the order their
  // checks succeeded. Fails with "count<=0", the dialer's error, or "get no
  // url". `server` is not used.
  base::Result<std::vector<std::string>> PullRxUrls(const std::string& server, const std::string& ip,
                                                    const std::string& nic, int64_t count) const;

  // `count` generated CDN URLs, unchecked; "count<=0" for none. Only `count`
  // is used.
  base::Result<std::vector<std::string>> PullRxCdnUrls(const std::string& server, const std::string& ip,
                                                       const std::string& nic, int64_t count) const;

  // Logs each URL, or a warning for none.
  void PrintfUrl(const std::vector<std::string>& urls) const;

  // At most `count` of `urls` that answer 200, checked by CheckWorkers
  // threads through the line's URL dialer. Fails only when the dialer cannot
  // be made.
  base::Result<std::vector<std::string>> getAvailUrls(const std::vector<std::string>& urls, int64_t count,
                                                      const std::string& ip, const std::string& nic) const;

 private:
  // The non-empty lines of the URL list file; none when it cannot be read.
  std::vector<std::string> readUrlsFile() const;
  bool available(const std::string& url, const dialer::Dialer& dialer) const;

  common::Logger logger_;
  std::chrono::milliseconds checkTimeout_;
  base::Deadline deadline_;
};

urlPuller NewUrlPuller(common::Logger logger, base::Deadline deadline = base::kNoDeadline);

}  // namespace pullurl
