// MD5 digest of a text as lowercase hexadecimal, the form every signature
// of the tool is written in. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace misc {

// The MD5 digest of the bytes of `text`: 32 lowercase hexadecimal characters.
std::string MD5(std::string_view text);

}  // namespace misc
