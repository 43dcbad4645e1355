// The collector's /metrics body in the Prometheus text format: per line
// (labels sn, nic, direction) gauges of its last test and of its tests in
// the window. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "collector/lines.h"

namespace collector {

std::string Metrics(const std::vector<LineStatus>& lines);

}  // namespace collector
