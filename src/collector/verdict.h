// Whether a line delivers what it was sold at. Stateless; safe from any
// thread.
#pragma once

#include "types/external_nic_info.h"

namespace collector {

// The share of the contracted rate a line must reach unless configured.
inline constexpr double kDefaultShare = 0.9;

// "meets" when the NIC 95th percentile of `last` (a line's last test)
// reaches `share` of its contracted rate ("ebw"), else "short". The NIC
// figure counts every byte the line carried, other traffic included, and
// the 95th percentile forgives the ramp-up of a test.
const char* Verdict(const types::ExternalNicInfo& last, double share);

}  // namespace collector
