// Province: the region code the dispatch service gives each server node.
// A plain value; thread-safe.
#pragma once

#include <string>

namespace apitypes::area {

// Any int is a valid value: codes the system does not know print "Unknown".
enum class Province : int {};

// "Beijing" for 1 and so on; "Unknown" for 0 and every code outside 0 to 34.
std::string String(Province p);

}  // namespace apitypes::area
