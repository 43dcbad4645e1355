// The fleet's lines as the API, the metrics and the dashboard show them:
// each line's last test with its verdict, and how many of its recent tests
// met the contract, so that one lucky or unlucky run does not decide.
// Stateless; safe from any thread, as the Store is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "collector/store.h"
#include "collector/verdict.h"
#include "types/external_nic_info.h"

namespace collector {

struct LineStatus {
  LineKey line;
  types::ExternalNicInfo last;
  Judgement judgement;
  // Tests that ended within the rule's window, counted by whole UTC days:
  // from the day the window begins on. And those of them that met the
  // contract, at the share the store judged them at.
  int64_t window_tests = 0;
  int64_t window_met = 0;
  // Its tests in a row, up to its last, that fell short of the contract.
  int64_t short_streak = 0;
};

// Every line of `host`, or of all hosts when it is empty, at `now`
// (Unix seconds), in the order of Store::LastRecords.
base::Result<std::vector<LineStatus>> LineStatuses(Store& store, const std::string& host, const VerdictRule& rule,
                                                   int64_t now);

}  // namespace collector
