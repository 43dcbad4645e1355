// Turning JSON values into text the way every output of the tool needs it:
// numbers must be finite, invalid UTF-8 is replaced rather than fatal.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace types {

// The text of `value`: compact when `indent` is negative, else one member
// per line indented by `indent` spaces per level. Fails with
// "unsupported value: <v>" when a number is infinite or not a number,
// because writing it as null would silently change what readers get.
base::Result<std::string> Marshal(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace types
