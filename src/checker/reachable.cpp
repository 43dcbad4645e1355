#include "checker/reachable.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "netutil/host_port.h"

namespace checker {
namespace {

constexpr size_t kMaxWorkers = 100;

// The index of the next node to probe and the result, under one lock.
class sharedProgress {
 public:
  sharedProgress(const std::vector<NodeInSTResp>& nodes, int64_t max) : nodes_(nodes), max_(max) {}

  // The next node to probe, or null when all are taken.
  const NodeInSTResp* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ >= nodes_.size()) return nullptr;
    return &nodes_[next_++];
  }

  // False, without adding it, when the result is already full.
  bool Add(const NodeInSTResp& node) {
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<int64_t>(found_.size()) >= max_) return false;
    found_.push_back(node);
    return true;
  }

  std::vector<NodeInSTResp> Found() && { return std::move(found_); }

 private:
  const std::vector<NodeInSTResp>& nodes_;
  const int64_t max_;
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<NodeInSTResp> found_;
};

}  // namespace

size_t ProbeWorkers(size_t nodes) { return std::clamp<size_t>(nodes / 3, 1, kMaxWorkers); }

std::vector<NodeInSTResp> FilterReachable(const std::vector<NodeInSTResp>& nodes, int64_t max, const Probe& probe) {
  sharedProgress progress(nodes, max);
  const auto work = [&] {
    while (const NodeInSTResp* node = progress.Take()) {
      if (!probe(*node, netutil::JoinHostPort(node->IP, std::to_string(node->Port)))) continue;
      if (!progress.Add(*node)) return;
    }
  };
  // The caller is the pool's first worker: a short list costs no thread.
  std::vector<std::thread> workers;
  for (size_t i = 1; i < ProbeWorkers(nodes.size()); ++i) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  return std::move(progress).Found();
}

std::vector<NodeInSTResp> GetReachableNode(const common::Logger& logger, const std::vector<NodeInSTResp>& nodes,
                                           const std::string& ip, const std::string& nic, int64_t max,
                                           const netutil::IpProto& ipProto, speedtest::Protocol& checker) {
  return FilterReachable(nodes, max, [&](const NodeInSTResp&, const std::string& address) {
    const base::Status reached = checker.IsReachable(ip, address, nic, ipProto);
    if (reached.ok()) return true;
    logger.Errorf("Unreachable: [ %s ] or [ %s ] to [ %s ], [%s]: %s", ip, nic, address, ipProto.str(),
                  reached.message());
    return false;
  });
}

}  // namespace checker
