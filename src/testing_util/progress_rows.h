// The per-connection rows of a run's progress blocks, as `speedtest`
// prints them every second, and what a test expects of them when the
// connections of a line share its pacing. For tests only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_util {

struct ConnRow {
  double mbps = 0;     // the row's rate
  int64_t blocks = 0;  // the connection's blocks so far
};

// One map per progress block, of the rows by connection ID.
std::vector<std::map<std::string, ConnRow>> ProgressRows(const std::string& out);

// `conns` connections each moved within 10% of their mean over the run
// (over all but its first second under ThreadSanitizer) and showed a rate
// in every block after the first. `input` names the case.
void ExpectTurns(const std::string& out, size_t conns, const std::string& input);

}  // namespace testing_util
