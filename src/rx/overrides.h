// Options that the environment may supply: an option written on the command
// line wins, else a non-empty environment variable, else the option's
// default. Reads the process environment; safe while nobody changes it.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "cli/context.h"

namespace rx {

std::string getString(const cli::Context& ctx, const std::string& option, const std::string& variable);
// Fails when the variable is not a base-10 signed 64-bit integer.
base::Result<int64_t> getInt64(const cli::Context& ctx, const std::string& option, const std::string& variable);
// The variable counts only when it is exactly "true".
bool getBool(const cli::Context& ctx, const std::string& option, const std::string& variable);
// The option read as text, then parsed as a double.
base::Result<double> getFloat64(const cli::Context& ctx, const std::string& option, const std::string& variable);

}  // namespace rx
