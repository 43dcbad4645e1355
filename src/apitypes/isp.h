// ISP: the network operator code the dispatch service gives each server
// node. A plain value; thread-safe.
#pragma once

#include <string>

namespace apitypes::isp {

// Any int is a valid value: codes the system does not know print "Unknown".
enum class ISP : int {};

// 1 "Telecom", 2 "Unicom", 3 "Mobile", every other code "Unknown".
std::string String(ISP i);

}  // namespace apitypes::isp
