// One line's progress interval: each connection rated by the line's
// statistics, the connected ones summed, the sums kept in the tester's
// per-interval records, and the progress block that shows them. Used by the
// progress task of a runner, one direction per runner.
#pragma once

#include <string>

#include "speedstat/speed_statistics.h"
#include "speedtest/speed_tester.h"

namespace speedstat {

// Which side of the connections a progress block shows: an upload runner
// shows what was sent, a download runner what was received.
enum class Direction { kSend, kRecv };

// Rates every connection of `tester` that `statistics` can rate yet,
// appends the interval to the tester's records, and returns the progress
// block of the line in `dir` (empty when `quiet`). The NIC rates are taken
// over `seconds`, the configured period, not the time that really passed.
std::string RateInterval(speedtest::SpeedTester& tester, SpeedStatistics& statistics, Direction dir, double seconds,
                         bool quiet);

}  // namespace speedstat
