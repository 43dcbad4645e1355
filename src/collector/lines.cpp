#include "collector/lines.h"

#include <map>
#include <string_view>
#include <tuple>
#include <utility>

namespace collector {

base::Result<std::vector<LineStatus>> LineStatuses(Store& store, const std::string& host, const VerdictRule& rule,
                                                   int64_t now) {
  base::Result<std::vector<KeyedRecord>> last = store.LastRecords(host);
  if (!last.ok()) return last.status();
  const base::Result<std::vector<LineCount>> counts = store.CountsSince(host, now - rule.window.count());
  if (!counts.ok()) return counts.status();
  std::vector<LineStatus> lines;
  lines.reserve(last->size());
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::map<Key, LineStatus*> by_key;
  for (KeyedRecord& k : *last) {
    const Judgement judgement = JudgeLine(k.record, rule, now);
    lines.push_back({std::move(k.line), std::move(k.record), judgement});
  }
  for (LineStatus& l : lines) by_key[{l.line.sn, l.line.nic, l.line.mode}] = &l;
  for (const LineCount& c : *counts) {
    const auto it = by_key.find({c.line.sn, c.line.nic, c.line.mode});
    if (it == by_key.end()) continue;  // a line that first reported after its last record was read
    it->second->window_tests = c.tests;
    it->second->window_met = c.met;
  }
  return lines;
}

}  // namespace collector
