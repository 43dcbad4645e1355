// Quoting for /bin/sh command lines. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace misc {

// `word` in single quotes, so that sh passes it on as one argument exactly
// as given (spaces, quotes and $ included).
std::string ShellQuote(std::string_view word);

}  // namespace misc
