// Parsing of duration texts such as "10m", "90s", "1h30m" or "1.5h".
// A pure function, safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"

namespace base {

// One or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), written together and
// optionally preceded by "+" or "-". A bare "0" needs no unit. Errors:
// `invalid duration "<text>"` (bad syntax, empty, beyond the int64
// nanosecond range), `missing unit in duration "<text>"` and
// `unknown unit "<unit>" in duration "<text>"`.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);

}  // namespace base
