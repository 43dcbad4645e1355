/*
 * Joins the store's summary of each line with a verdict on its last record, the window and the
 * verdict both reckoned from the same `now`.
 */
#include "collector/lines.h"

#include <utility>

namespace collector {

base::Result<std::vector<LineStatus>> LineStatuses(Store& store, const std::string& host, const VerdictRule& rule,
                                                   int64_t now) {
  base::Result<std::vector<LineSummary>> summaries = store.Lines(host, now - rule.window.count());
  if (!summaries.ok()) return summaries.status();
  std::vector<LineStatus> lines;
  lines.reserve(summaries->size());
  for (LineSummary& s : *summaries) {
    // Judged before the push, which moves `s.last` away.
    const Judgement judgement = JudgeLine(s.last, rule, now);
    lines.push_back({std::move(s.line), std::move(s.last), judgement, s.tests, s.met, s.short_streak});
  }
  return lines;
}

}  // namespace collector
