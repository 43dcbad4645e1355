// Reading the body the tool posts to its report endpoint. Stricter than the
// tool's other readers: a stored record must be whole, so every key must be
// present with a value of its type. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "types/external_nic_info.h"

namespace collector {

// The records of a report body: a JSON array of report records, or null
// for none. Fails, naming the record and key, on anything else; keys the
// record does not know are ignored. Also fails on a record that cannot be
// true at `now` (Unix seconds): one that ends more than a day in the
// future, starts after it ends, or has a negative rate, ratio or count. A
// record from the future would be its line's newest for ever.
base::Result<std::vector<types::ExternalNicInfo>> ParseReport(std::string_view body, int64_t now);

// A report is an array of flat records; deeper documents are refused.
inline constexpr int kMaxReportDepth = 16;

// Follows the nesting of a JSON text as its pieces arrive, so that a body
// too deep for a report is refused at its first levels, not once a
// megabyte of it has been read. Counts brackets outside strings and
// checks nothing else.
class NestingWatch {
 public:
  // False once the text has gone deeper than kMaxReportDepth.
  bool Take(std::string_view piece);

 private:
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace collector
