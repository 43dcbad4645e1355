// The catalogue of a line's outcomes: every Code a Result carries, with
// the label its Message starts with. A line that fails does not stop the
// others; it reports one of these instead.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace result {

struct Result;

struct LineCode {
  int64_t code;
  const char* label;
};

inline constexpr LineCode kRunNormally{0, "run normally"};
inline constexpr LineCode kPullNodeFail{1, "pull node fail"};
inline constexpr LineCode kLineRetryPppoe{2, "line retry pppoe"};
inline constexpr LineCode kCreateControllerFail{3, "create controllerFail"};
inline constexpr LineCode kChooseNotEnough{4, "choose not enough"};
inline constexpr LineCode kPullNodeCountZero{5, "pull node count 0"};
inline constexpr LineCode kGetNicFlowFail{7, "get nic flow fail"};
inline constexpr LineCode kCreateClientFail{8, "create client fail"};
inline constexpr LineCode kRxNotSupportIpv6{9, "rx not support ipv6"};
inline constexpr LineCode kRxGetNoUrl{10, "rx get no url"};

// A Result of the failed line: `code` with the Message "<label>,<error>".
Result Failed(const LineCode& code, const base::Status& err);

}  // namespace result
