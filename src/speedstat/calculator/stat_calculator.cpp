/*
 * Holds the single definition of the text shared by every store instantiation.
 */
#include "speedstat/calculator/stat_calculator.h"

namespace calculator {

const char kStatFirstly[] = "stat firstly";

}  // namespace calculator
