// The spread of a line's per-interval rates, carried as JSON text inside
// the report record. A plain value type.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace types {

// All figures in bits per second.
struct BitpsDetail {
  double Bps95 = 0;  // application rate, 95th percentile
  double BpsMax = 0;
  double BpsMdev = 0;  // deviation
  double NICBps95 = 0;
  double NICBpsMax = 0;
  double NICBpsMdev = 0;
};

// Keys "abw_95", "abw_max", "abw_mdev", "nbw_95", "nbw_max", "nbw_mdev", in that order.
void to_json(nlohmann::ordered_json& j, const BitpsDetail& d);

// The compact JSON text of `d`; fails when a figure is not finite.
base::Result<std::string> Marshal(const BitpsDetail& d);

}  // namespace types
