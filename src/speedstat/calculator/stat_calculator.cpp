#include "speedstat/calculator/stat_calculator.h"

namespace calculator {

const char kStatFirstly[] = "stat firstly";

int64_t UnixNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace calculator
