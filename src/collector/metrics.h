// The collector's /metrics body in the Prometheus text format: per line
// (labels sn, nic, direction) gauges of its last test. Stateless; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "types/external_nic_info.h"

namespace collector {

// `last` holds the last record of each line, as Store::LastRecords gives.
std::string Metrics(const std::vector<types::ExternalNicInfo>& last, double share);

}  // namespace collector
