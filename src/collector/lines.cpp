#include "collector/lines.h"

#include <map>
#include <string_view>
#include <tuple>

namespace collector {

base::Result<std::vector<LineStatus>> LineStatuses(Store& store, const std::string& host, const VerdictRule& rule,
                                                   int64_t now) {
  const base::Result<std::vector<KeyedRecord>> last = store.LastRecords(host);
  if (!last.ok()) return last.status();
  std::vector<LineStatus> lines;
  lines.reserve(last->size());
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::map<Key, LineStatus*> by_key;
  for (const KeyedRecord& k : *last) {
    lines.push_back({k.line, k.record, JudgeLine(k.record, rule, now)});
  }
  for (LineStatus& l : lines) by_key[{l.line.sn, l.line.nic, l.line.mode}] = &l;
  base::Status counted =
      store.EachRecordSince(host, now - rule.window.count(), [&](const LineKey& line, const types::ExternalNicInfo& r) {
        const auto it = by_key.find({line.sn, line.nic, line.mode});
        if (it == by_key.end()) return;  // a line that first reported after its last record was read
        ++it->second->window_tests;
        if (std::string_view(JudgeTest(r, rule.share).verdict) == "meets") ++it->second->window_met;
      });
  if (!counted.ok()) return counted;
  return lines;
}

}  // namespace collector
