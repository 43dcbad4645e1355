#include "collector/verdict.h"

namespace collector {

Judgement JudgeTest(const types::ExternalNicInfo& test, double share) {
  const bool nic = test.NICBps != 0 || test.NICBps95 != 0;
  const Judgement rate{"", nic ? "nbw_95" : "abw_95"};
  if (test.Result != 0) return {"failed", rate.judged_on};
  if (test.ExpBps == 0) return {"no contract", rate.judged_on};
  // The tool reads a percentage of 0 as 100.
  const double percent = test.ExpBpsPercent == 0 ? 100 : static_cast<double>(test.ExpBpsPercent);
  const double p95 = nic ? test.NICBps95 : test.Bps95;
  return {p95 >= share * test.ExpBps * percent / 100 ? "meets" : "short", rate.judged_on};
}

Judgement JudgeLine(const types::ExternalNicInfo& last, const VerdictRule& rule, int64_t now) {
  const Judgement test = JudgeTest(last, rule.share);
  // Compared so, since an end time stored before such records were refused
  // may lie anywhere in the 64 bits.
  if (last.EndTime < now - rule.stale_after.count()) return {"stale", test.judged_on};
  return test;
}

}  // namespace collector
