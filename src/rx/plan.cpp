/*
 * Builds download plans by finding peers for a line and appending connections to a copy of the
 * template. The three calls that cover many lines share one shape: they set up a puller, then hand
 * planEachLine a callback that gets the line's peers, copies the template through linePlan and
 * adds the connections. The callbacks hold the puller and the template by reference, which works
 * because planEachLine joins its threads before it returns. GetSpecByDispatch does the same work
 * for a single line on the calling thread.
 */
#include "rx/plan.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "dispatchcli/dispatch_client.h"
#include "puller/conn_specs.h"
#include "puller/puller.h"
#include "pullnode/puller.h"
#include "pullurl/url_puller.h"

namespace rx {
namespace {

constexpr int kPullAttempts = 3;

using LinePlanner = std::function<base::Result<speedtest::Spec>(const AddrInfo& line)>;

// Runs `plan` for every line in a thread of its own and gathers the plans
// in the order they finish; any failure fails the whole call.
base::Result<Specs> planEachLine(const std::vector<AddrInfo>& lines, const LinePlanner& plan) {
  std::mutex mu;
  Specs plans;
  std::optional<base::Status> failure;
  std::vector<std::thread> tasks;
  for (const AddrInfo& line : lines) {
    tasks.emplace_back([&, line] {
      base::Result<speedtest::Spec> got = plan(line);
      // Taken only after plan has returned, so the lines are planned in parallel and just the
      // storing is serialized.
      std::lock_guard<std::mutex> lock(mu);
      if (got.ok()) {
        plans.push_back(std::move(*got));
      } else {
        // A later failure overwrites an earlier one, so when several lines fail, the last to store
        // its status decides the error.
        failure = got.status();
      }
    });
  }
  // Once all tasks are joined, nothing else touches plans or failure, so both are read below
  // without the lock.
  for (std::thread& t : tasks) t.join();
  if (failure) return *failure;
  return plans;
}

// The template made the line's own.
speedtest::Spec linePlan(const speedtest::Spec& tmpl, const AddrInfo& line) {
  speedtest::Spec plan = DumpSpec(tmpl);
  plan.StatNic = line.StatNic;
  plan.BindNic = line.Nic;
  return plan;
}

// Drops the fraction: 30.9 s becomes 30.
int64_t wholeSeconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A node puller whose requests and reachability checks end by `deadline`.
pullnode::puller newNodePuller(const common::Logger& logger, base::Deadline deadline) {
  dispatchcli::DispatchClient cli = dispatchcli::NewDispatchClient(logger);
  // Has to come before the move below, which gives the client away to the puller.
  cli.SetDeadline(deadline);
  return pullnode::NewPuller(logger, std::move(cli), deadline);
}

// The dispatch service's reachable nodes for one line, attempts back to back.
base::Result<pullnode::NodeList> pullNodes(const pullnode::puller& nodePuller, const std::string& nic,
                                           const std::string& ip, const speedtest::Spec& tmpl, int64_t count) {
  // Only a starting value: kPullAttempts is above zero, so the first attempt replaces it.
  base::Result<pullnode::NodeList> nodes = base::Errorf("no attempt made");
  for (int attempt = 0; attempt < kPullAttempts; ++attempt) {
    nodes = nodePuller.Pull(nic, ip, wholeSeconds(tmpl.TestDuration), count);
    // The first success ends the loop; after three failures nodes still holds the third error.
    if (nodes.ok()) break;
  }
  return nodes;
}

}  // namespace

base::Result<Specs> GetSpecsByUrl(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl, int64_t count,
                                  const std::string& source, const common::Logger& logger, bool cdn,
                                  base::Deadline deadline) {
  const pullurl::urlPuller urlPuller = pullurl::NewUrlPuller(logger, deadline);
  return planEachLine(lines, [&](const AddrInfo& line) -> base::Result<speedtest::Spec> {
    const base::Result<std::vector<std::string>> urls = cdn ? urlPuller.PullRxCdnUrls(source, line.Ip, line.Nic, count)
                                                            : urlPuller.PullRxUrls(source, line.Ip, line.Nic, count);
    if (!urls.ok()) return urls.status();
    speedtest::Spec plan = linePlan(tmpl, line);
    InitSpec(plan, line, count, *urls);
    return plan;
  });
}

base::Result<Specs> GetSpecsByDispatch(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl, int64_t count,
                                       const common::Logger& logger, base::Deadline deadline) {
  const pullnode::puller nodePuller = newNodePuller(logger, deadline);
  return planEachLine(lines, [&](const AddrInfo& line) -> base::Result<speedtest::Spec> {
    const base::Result<pullnode::NodeList> nodes = pullNodes(nodePuller, line.Nic, line.Ip, tmpl, count);
    if (!nodes.ok()) return nodes.status();
    speedtest::Spec plan = linePlan(tmpl, line);
    // The count is the number of nodes received, not the number asked for: 3 nodes for a count of
    // 5 give 3 connections.
    puller::FillSpecConns(plan, line.Ip, line.Nic, {}, static_cast<int64_t>(nodes->size()), *nodes);
    return plan;
  });
}

base::Result<Specs> GetSpecsByFile(const std::vector<AddrInfo>& lines, const speedtest::Spec& tmpl,
                                   const common::Logger& logger, int64_t count, const std::string& path,
                                   base::Deadline deadline) {
  // Read once, before a thread starts, so a bad file gives one error and no reachability check is
  // made.
  const base::Result<std::vector<NodeInSTResp>> nodes = ReadSpecFromFileV2(path);
  if (!nodes.ok()) return nodes.status();
  if (nodes->empty()) return base::Errorf("count == 0");
  const pullnode::puller nodePuller = newNodePuller(logger, deadline);
  return planEachLine(lines, [&](const AddrInfo& line) -> base::Result<speedtest::Spec> {
    const pullnode::NodeList reachable = nodePuller.GetReachableNode(*nodes, line.Ip, line.Nic, count);
    // One line without a reachable node fails the whole call, since planEachLine then drops the
    // other lines' plans.
    if (reachable.empty()) {
      return base::Errorf("bind.Ip %s, bind.Nic %s get reachNodes == 0", line.Ip.c_str(), line.Nic.c_str());
    }
    speedtest::Spec plan = linePlan(tmpl, line);
    // Unlike the dispatch plans, this passes the full count: with 2 reachable nodes and a count of
    // 5, one node gets 3 connections and the other 2.
    puller::FillSpecConns(plan, line.Ip, line.Nic, {}, count, reachable);
    return plan;
  });
}

base::Result<std::vector<NodeInSTResp>> ReadSpecFromFileV2(const std::string& path) {
  return puller::readNodesFromFileV2(path);
}

base::Result<speedtest::Spec> GetSpecByDispatch(const std::string& nic, const std::string& statNic,
                                                const speedtest::Spec& tmpl, int64_t count,
                                                const common::Logger& logger, base::Deadline deadline) {
  // The line is given by NIC alone, with no local address. The temporary puller lives until the
  // end of this statement, which covers all the attempts.
  const base::Result<pullnode::NodeList> nodes = pullNodes(newNodePuller(logger, deadline), nic, "", tmpl, count);
  if (!nodes.ok()) return nodes.status();
  speedtest::Spec plan = DumpSpec(tmpl);
  plan.StatNic = statNic;
  // Clears whatever the template carried; the new connections are given nic themselves in the call
  // below.
  plan.BindNic = "";
  puller::FillSpecConns(plan, "", nic, {}, count, *nodes);
  return plan;
}

void InitSpec(speedtest::Spec& plan, const AddrInfo& line, int64_t count, const std::vector<std::string>& urls) {
  // Also keeps the modulo below from dividing by zero.
  if (urls.empty()) return;
  for (int64_t i = 0; i < count; ++i) {
    speedtest::ConnSpec conn;
    // With 3 URLs, i = 5 takes index 2. A count of zero or less never gets here and leaves the
    // plan as it was.
    conn.RemoteAddr = urls[static_cast<size_t>(i) % urls.size()];
    conn.LocalAddr = line.Ip;
    conn.BindNic = line.Nic;
    plan.Conns.push_back(std::move(conn));
  }
}

speedtest::Spec DumpSpec(const speedtest::Spec& spec) { return spec; }

}  // namespace rx
