// Job identifiers of dispatch requests: random version-4 UUIDs (RFC 4122).
// Thread-safe.
#pragma once

#include <string>

namespace dispatchcli {

// 36 lowercase characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one
// of 8, 9, a, b. The process ends if the system has no randomness to give.
std::string NewJobID();

}  // namespace dispatchcli
