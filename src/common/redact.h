// Secrets as the logs show them: enough to tell two devices or requests
// apart, not enough to sign anything. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// `secret` with all but its first two and last two characters replaced by
// '*'; all of it when it has eight characters or fewer.
std::string Masked(std::string_view secret);

// `value` with the text of every "sn" and "sign" key masked, at any depth:
// a request as a log field.
nlohmann::ordered_json Redacted(nlohmann::ordered_json value);

}  // namespace common
