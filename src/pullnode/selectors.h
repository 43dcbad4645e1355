// Which nodes the download test asks the dispatch service for, read from
// the environment variables "PROVINCE", "AREA" and "TYPE" on every call.
// Thread-safe as long as nothing changes the environment meanwhile.
#pragma once

#include <string>

namespace pullnode {

// "same", "not_same" or "not_specific"; "same" for anything else (the
// comparison is case-sensitive) and when unset.
std::string GetProvince();
std::string GetArea();

// "host", "pppoe" or "not_specific"; "host" for anything else and when unset.
std::string GetType();

}  // namespace pullnode
