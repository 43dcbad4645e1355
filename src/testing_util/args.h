// How a test names an argument list in its failure messages.
#pragma once

#include <string>
#include <vector>

namespace testing_util {

// "[a][b c]": each argument bracketed, so that empty ones and spaces show.
inline std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += "[" + a + "]";
  return joined;
}

}  // namespace testing_util
