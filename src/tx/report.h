// The report of an upload run: one record per tested line, made from the
// line's result, and the POST that carries all records to the report
// endpoint. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"
#include "result/result.h"
#include "tx/options.h"
#include "types/external_nic_info.h"

namespace tx {

// The line's test as run by the `tx` command.
struct LineRun {
  std::string bindNic;
  units::Size bw;     // the line's full bandwidth, before the percentage
  int64_t start = 0;  // Unix seconds
  int64_t end = 0;
};

// The report record of one line: the send side of `r`, the host's SN and
// congestion-control algorithm.
types::ExternalNicInfo NewReportRecord(const Options& opts, const LineRun& line, const result::Result& r,
                                       const std::string& sn, const std::string& tcpCca);

// Posts `records` as one compact JSON array (null when there are none) to
// `url`, without time-out. Nothing is returned: every failure, and an
// answer other than 200 or 206, is logged at error level.
void PostReport(const common::Logger& logger, const std::string& url,
                const std::vector<types::ExternalNicInfo>& records);

}  // namespace tx
