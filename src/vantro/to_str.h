// Bytes as text. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vantro {

// A plain copy of `bytes`; nothing is decoded or checked.
inline std::string ToStr(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vantro
