// The signature of requests to the dispatch service, keyed with the
// dispatch salt shared with that service. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace dispatchcli {

// MD5(salt + "|" + createdAt in decimal) followed by createdAt in lowercase
// hexadecimal without leading zeros; 40 characters for a current Unix time.
std::string GenSign(int64_t createdAt);

}  // namespace dispatchcli
