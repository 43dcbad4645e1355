// Generated download URLs on the operator's CDN: the CDN base URL followed by
// a random path. Draws from the process's shared random source, which it
// reseeds; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pullurl {

inline constexpr std::string_view kCdnAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Paths are 6 to 19 characters long; 6 comes up most often.
inline constexpr int64_t kMinCdnPath = 6;
inline constexpr int64_t kMaxCdnPath = 19;

// `count` URLs (none for count <= 0), each settings' cdn_base_url followed by
// a path drawn uniformly from kCdnAlphabet. Repeats are possible.
std::vector<std::string> AssembleCdnUrl(int64_t count);

}  // namespace pullurl
