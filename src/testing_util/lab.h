// The line lab for tests: network namespaces standing in for an edge host
// with several shaped lines, each leading to a node namespace (see
// lab/lab.sh for the layout). Up() builds it; the destructor tears it down,
// also when the test fails. Needs root. For tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace testing_util {

class Lab {
 public:
  static constexpr char kPingTarget[] = "198.19.255.1";

  // One line per tc rate ("50mbit"), whose counters count every frame's
  // headers both ways, as a physical NIC's do. Fails without root.
  static base::Result<std::unique_ptr<Lab>> Up(const std::vector<std::string>& rates);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& HostNs() const { return host_ns_; }
  std::string NodeNs(int line) const;          // lines count from 1
  static std::string LineNic(int line);        // "lineK", in the host namespace
  static std::string HostAddr(int line);       // "198.18.K.1"
  static std::string NodeAddr(int line);       // "198.18.K.2"

  // Drops `permille` of every thousand packets reaching the node of `line`.
  base::Status Loss(int line, int permille) const;
  // Gives `line` a one-way delay of `ms` milliseconds and a random loss of
  // `permille` packets in every thousand, both ways, at the same rate.
  base::Status Delay(int line, int ms, int permille) const;
  // Makes the host's kernel refuse `permille` of every thousand UDP
  // datagrams sent out of `line`, as a local policer does.
  base::Status Police(int line, int permille) const;
  // Drops what reaches the node of `line` beyond `bytes_per_second`, as a
  // policer at the far end does.
  base::Status Limit(int line, int64_t bytes_per_second) const;

  // `argv` run inside namespace `ns`.
  static std::vector<std::string> InNs(const std::string& ns, const std::vector<std::string>& argv);

 private:
  explicit Lab(std::string id);
  std::string id_;
  std::string host_ns_;
};

bool IsRoot();

// Moves the calling thread into network namespace `ns`; sockets it opens
// afterwards belong there (a test's servers in the lab's host namespace).
base::Status EnterNetns(const std::string& ns);

}  // namespace testing_util
