// The download test plans: one speedtest::Spec per line, a copy of the
// run's template with the line's NICs and one connection per planned peer.
// Peers come from download URL lists, from the dispatch service or from a
// node list file; the lines are planned in parallel by threads each call
// owns and joins before it returns. Calls are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apitypes/dispatch.h"
#include "base/deadline.h"
#include "base/status.h"
#include "common/logger.h"
#include "rx/addr_info.h"
#include "speedtest/speed_tester.h"

namespace rx {

using apitypes::dispatch::NodeInSTResp;
using Specs = std::vector<speedtest::Spec>;

// Every call below that covers many lines returns its plans in the order
// they were finished, or, when any line fails, one line's error and no plan.

// Modes 0 and 2: `count` connections per line cycling through the line's
// checked download URLs, or through generated CDN URLs when `cdn` is set.
// `source` is handed to the URL puller. URL checks end by `deadline`.
base::Result<Specs> GetSpecsByUrl(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl, int64_t count,
                                  const std::string& source, const common::Logger& logger, bool cdn,
                                  base::Deadline deadline = base::kNoDeadline);

// Mode 1: one connection per reachable node the dispatch service gives each
// line (up to `count`), with 3 attempts per line. Requests to the service
// and reachability checks end by `deadline` (the end of the test),
// answered or not.
base::Result<Specs> GetSpecsByDispatch(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl, int64_t count,
                                       const common::Logger& logger, base::Deadline deadline = base::kNoDeadline);

// Mode 1 with a node list file at `path`: `count` connections per line that
// cycle through the nodes of the file the line reaches (up to `count` of
// them), so that a short list still spreads the line over many flows. Fails
// with the file's error, "count == 0" when no node is left, and "bind.Ip %s,
// bind.Nic %s get reachNodes == 0" for a line that reaches none. Reachability checks end by
// `deadline`.
base::Result<Specs> GetSpecsByFile(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl,
                                   const common::Logger& logger, int64_t count, const std::string& path,
                                   base::Deadline deadline = base::kNoDeadline);

// The nodes of the node list file at `path`, repeats dropped (see
// puller::readNodesFromFileV2).
base::Result<std::vector<NodeInSTResp>> ReadSpecFromFileV2(const std::string& path);

// More connections for the line of the NIC `nic`: the template, its own
// connections kept, with StatNic = `statNic`, BindNic empty and `count`
// connections appended that cycle through the nodes the dispatch service
// gives (3 attempts; the last error on failure), asked and checked by
// `deadline`.
base::Result<speedtest::Spec> GetSpecByDispatch(const std::string& nic, const std::string& statNic,
                                                const speedtest::Spec& tmpl, int64_t count,
                                                const common::Logger& logger,
                                                base::Deadline deadline = base::kNoDeadline);

// Appends `count` connections from the line's address and NIC that cycle
// through `urls` (none when there is no URL).
void InitSpec(speedtest::Spec& plan, const AddrInfo& line, int64_t count, const std::vector<std::string>& urls);

// A plan of its own made from `spec`: a Spec copies its connection list,
// so plans made from one template never share it.
speedtest::Spec DumpSpec(const speedtest::Spec& spec);

}  // namespace rx
