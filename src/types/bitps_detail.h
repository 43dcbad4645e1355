// The spread of a line's per-interval rates, carried as JSON text inside
// the report record. A plain value type.
#pragma once

#include <optional>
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
  // An upload over UDP whose node reported what arrived: the rate that
  // arrived and the share of datagrams lost (0 to 1).
  struct Delivery {
    double Bps = 0;
    double Loss = 0;
  };
  std::optional<Delivery> Delivered;
};

// Keys "abw_95", "abw_max", "abw_mdev", "nbw_95", "nbw_max", "nbw_mdev", in
// that order, then "dbw" and "dlr" when delivered figures are known.
void to_json(nlohmann::ordered_json& j, const BitpsDetail& d);

// The compact JSON text of `d`; fails when a figure is not finite.
base::Result<std::string> Marshal(const BitpsDetail& d);

}  // namespace types
