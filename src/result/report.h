// The report of a run: one record per tested line, made from the line's
// result, and the POST that carries all records to the report endpoint.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"
#include "result/result.h"
#include "types/external_nic_info.h"

namespace result {

// What a line's record says besides its result.
struct LineReport {
  std::string mode;  // "tx" reports the send side of the result, "rx" the receive side
  std::string from;  // where the test task came from
  std::string ipProto;
  std::string bindNic;
  std::string bindIp;
  int64_t expBps = 0;  // the line's bandwidth, before the percentage
  int64_t expPercent = 0;
  int64_t start = 0;  // Unix seconds
  int64_t end = 0;
};

// The report record of a line: `line`, one side of `r`, the host's SN and
// its congestion-control algorithm.
types::ExternalNicInfo NewReportRecord(const Result& r, const LineReport& line, const std::string& sn,
                                       const std::string& tcpCca);

// How long a report POST may take in all. A collector that accepts the
// connection and never answers would otherwise hold the process past the
// end of its test.
inline constexpr std::chrono::milliseconds kReportTimeout = std::chrono::seconds(5);

// Posts `records` as one compact JSON array (null when there are none) to
// `url`, given up after `timeout`, and logs them first under "report to".
// `mode` is the command's ("tx" or "rx"): their log lines differ by the
// space after "res:", which only the download command's has. Nothing is
// returned: every failure, and an answer other than 200 or 206, is logged
// at error level.
void PostReport(const common::Logger& logger, const std::string& mode, const std::string& url,
                const std::vector<types::ExternalNicInfo>& records,
                std::chrono::milliseconds timeout = kReportTimeout);

}  // namespace result
