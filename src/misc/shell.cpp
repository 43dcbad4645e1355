#include "misc/shell.h"

namespace misc {

std::string ShellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    // A single quote cannot appear inside single quotes: close, escape it, reopen.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace misc
