// The version texts that the build sets: version, build date (month/day/year)
// and the abbreviated source revision. Constants; thread-safe.
#pragma once

#include <string_view>

#include "settings/defaults.h"

namespace build {

inline constexpr std::string_view Version = settings::defaults::kVersion;
inline constexpr std::string_view DateStr = settings::defaults::kDateStr;
inline constexpr std::string_view GitHash = settings::defaults::kGitHash;

}  // namespace build
