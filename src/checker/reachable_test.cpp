/*
 * Tests the probing pool with real TCP connections on loopback, and the address joining with a
 * stub probe. The fixture builds node lists from live listeners and one refusing port, and
 * collects log lines through its own logger. A gated protocol wrapper makes the number of probing
 * threads observable, while the other pool tests use the plain TCP protocol. Results are checked
 * by count, port or set, as the order in which probes finish is not fixed.
 */
#include "checker/reachable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "netutil/host_port.h"
#include "netutil/listener.h"
#include "protocols/tcp/tcp_protocol.h"
#include "testing_util/node_entry.h"

namespace checker {
namespace {

using testing_util::NodeEntry;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;

// Real TCP probes that hold the callers until `gate` probes are in flight
// at once (or 10 s pass), so that every probing thread shows up, and note
// the threads and addresses seen.
class countingProtocol : public speedtest::Protocol {
 public:
  // `gate` must not exceed the number of probing threads, or the first probes sit out the full
  // time-out.
  explicit countingProtocol(size_t gate) : gate_(gate) {}

  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override {
    return tcp_.Connect(local, remote, nic, ipp);
  }

  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& remote, const std::string& nic,
                                                   const netutil::IpProto& ipp, speedtest::LoopConnected done) override {
    return tcp_.ConnectOn(loop, local, remote, nic, ipp, std::move(done));
  }

  base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A set, so a thread that probes several nodes counts once.
      threads_.insert(std::this_thread::get_id());
      addresses_.push_back(remote);
      ++inFlight_;
      // Stays open once reached. The last probes of a list may be fewer than the gate and would
      // otherwise wait for company that never comes.
      if (inFlight_ >= gate_) open_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return open_; });
      open_ = true;  // after a time-out too, so that a failing case ends soon
    }
    // Runs without mu_, so the probes themselves overlap; holding the lock would put them in
    // single file.
    base::Status reached = tcp_.IsReachable(local, remote, nic, ipp);
    std::lock_guard<std::mutex> lock(mu_);
    --inFlight_;
    return reached;
  }

  size_t threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }
  // Lets a test check that the calling thread did part of the work.
  bool probedFrom(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.contains(thread);
  }
  std::vector<std::string> addresses() {
    std::lock_guard<std::mutex> lock(mu_);
    return addresses_;
  }

 private:
  tcp::TCPProtocol tcp_;
  const size_t gate_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t inFlight_ = 0;
  bool open_ = false;
  std::set<std::thread::id> threads_;
  std::vector<std::string> addresses_;
};

// Loopback listeners (reachable nodes) and one refusing port (unreachable).
class ReachableTest : public ::testing::Test {
 protected:
  // Alternating reachable and unreachable nodes while both last.
  std::vector<NodeInSTResp> mixed(size_t reachable, size_t unreachable) {
    // For 2 reachable and 1 unreachable the list is open, closed, open. Once one kind runs out,
    // the rest is all of the other kind.
    std::vector<NodeInSTResp> nodes;
    while (reachable + unreachable > 0) {
      if (reachable > 0) {
        --reachable;
        nodes.push_back(listeningNode());
      }
      if (unreachable > 0) {
        --unreachable;
        nodes.push_back(NodeEntry("127.0.0.1", closed_.port()));
      }
    }
    return nodes;
  }

  NodeInSTResp listeningNode() {
    // Port 0 lets the system pick a free port, which is then read back from the listener's
    // address.
    auto listener = netutil::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.message();
    const base::Result<netutil::HostPort> hp = netutil::SplitHostPort((*listener)->Addr());
    // Kept until the fixture is destroyed, since a closed listener would turn its node
    // unreachable.
    listeners_.push_back(std::move(*listener));
    return NodeEntry("127.0.0.1", std::stoi(hp->port));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(logMu_);
    return lines_;
  }

  // Probing threads can log at the same time, so both this sink and lines() take logMu_.
  common::Logger logger_ = common::NewLogger(common::Level::kDebug, [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(logMu_);
    lines_.emplace_back(line);
  });
  fakedispatch::ClosedPort closed_;
  std::vector<std::unique_ptr<netutil::Listener>> listeners_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST(ProbeWorkers, IsAThirdOfTheListWithinOneAndAHundred) {
  struct Case {
    size_t nodes, workers;
  };
  // 5 / 3 rounds down to 1 and 6 / 3 gives 2. At the top, 299 gives 99, 300 gives 100, and 303
  // would give 101 but is capped.
  const std::vector<Case> cases = {{0, 1}, {1, 1},    {2, 1},     {5, 1},     {6, 2},
                                   {7, 2}, {299, 99}, {300, 100}, {303, 100}, {600, 100}};
  for (const Case& c : cases) EXPECT_EQ(ProbeWorkers(c.nodes), c.workers) << "input: " << c.nodes;
}

TEST_F(ReachableTest, ProbesWithAThirdOfTheListAtOnce) {
  struct Case {
    size_t reachable, unreachable;
    size_t threads;
  };
  // 2 nodes leave only the caller, 30 nodes need 10 threads, and 600 nodes would ask for 200 but
  // stop at 100.
  const std::vector<Case> cases = {{1, 1, 1}, {10, 20, 10}, {20, 580, 100}};
  for (const Case& c : cases) {
    const std::vector<NodeInSTResp> nodes = mixed(c.reachable, c.unreachable);
    // The gate equals the expected thread count: no probe returns until every thread holds a node,
    // so a fast thread cannot drain the list before the others start.
    countingProtocol tcp(c.threads);
    // The limit of 1000 is above every case's reachable count, so no thread ends early and each
    // node is probed.
    const std::vector<NodeInSTResp> got = GetReachableNode(logger_, nodes, "", "", 1000, netutil::kIPv4, tcp);
    EXPECT_EQ(tcp.threads(), c.threads) << "input: " << nodes.size();
    EXPECT_TRUE(tcp.probedFrom(std::this_thread::get_id())) << "input: " << nodes.size() << ": the caller probes too";
    EXPECT_EQ(tcp.addresses().size(), nodes.size()) << "input: " << nodes.size();
    EXPECT_EQ(got.size(), c.reachable) << "input: " << nodes.size();
  }
}

TEST_F(ReachableTest, KeepsAtMostMaxReachableNodes) {
  struct Case {
    size_t reachable, unreachable;
    int64_t max;
    size_t want;
  };
  // With 10 reachable nodes and max 3, three threads add 3 nodes and each then ends on its first
  // refused one, so 6 are probed and 3 kept. For max 0 or -1 the result counts as full from the
  // start, so even the first success is refused.
  const std::vector<Case> cases = {
      {10, 0, 3, 3}, {10, 5, 10, 10}, {4, 8, 10, 4}, {10, 0, 0, 0}, {10, 0, -1, 0}, {0, 6, 5, 0},
  };
  for (const Case& c : cases) {
    const std::vector<NodeInSTResp> nodes = mixed(c.reachable, c.unreachable);
    tcp::TCPProtocol tcp;
    const std::vector<NodeInSTResp> got =
        GetReachableNode(logger_, nodes, "127.0.0.1", "", c.max, netutil::kIPAny, tcp);
    ASSERT_EQ(got.size(), c.want) << "input: " << c.reachable << " reachable, max " << c.max;
    for (const NodeInSTResp& n : got) {
      EXPECT_NE(n.Port, closed_.port()) << "input: " << c.reachable << " reachable, max " << c.max;
    }
  }
}

TEST_F(ReachableTest, LogsEachUnreachableNode) {
  tcp::TCPProtocol tcp;
  const std::vector<NodeInSTResp> got =
      GetReachableNode(logger_, mixed(0, 2), "127.0.0.1", "lo", 5, netutil::kIPv4, tcp);
  EXPECT_TRUE(got.empty());
  // Both nodes share the one closed port, so a single text fits both log lines. It stops before
  // the reason, which the next test covers.
  const std::string want =
      "Unreachable: [ 127.0.0.1 ] or [ lo ] to [ 127.0.0.1:" + std::to_string(closed_.port()) + " ], [ipv4]";
  std::vector<std::string> errors;
  for (const std::string& line : lines()) {
    if (line.find(R"("level":"error")") != std::string::npos) errors.push_back(line);
  }
  // Needed beside the check below, because Each also passes on an empty list.
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors, Each(HasSubstr(want)));
}

// Each unreachable node is logged with the reason, so that a line none of
// whose nodes answers says why, not only which.
TEST_F(ReachableTest, LogsWhyEachNodeIsUnreachable) {
  tcp::TCPProtocol tcp;
  struct Case {
    std::string ip;
    int port;
    std::string reason;
  };
  // The first node does listen, so only the malformed local address can make it fail. The second
  // has a good local address and a refusing port. The spelling in the first reason is the text the
  // protocol returns and has to match it.
  const std::vector<Case> cases = {
      {"0177.0.0.1", listeningNode().Port, "laddr 0177.0.0.1 is invaild"},
      {"127.0.0.1", closed_.port(), "Connection refused"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(GetReachableNode(logger_, {NodeEntry("127.0.0.1", c.port)}, c.ip, "", 1, netutil::kIPAny, tcp).empty())
        << "input: " << c.ip;
    // The empty device leaves two spaces between its brackets, and kIPAny prints as nothing. Lines
    // of both cases pile up in the fixture, so address and port pick out the right one.
    const std::string unreachable =
        "Unreachable: [ " + c.ip + " ] or [  ] to [ 127.0.0.1:" + std::to_string(c.port) + " ], []: ";
    // The closing quote pins the reason to the end of the logged JSON string.
    EXPECT_THAT(lines(), Contains(AllOf(HasSubstr(unreachable), HasSubstr(c.reason + "\""))))
        << "input: " << c.ip;
  }
}

TEST(FilterReachable, JoinsHostAndPort) {
  // Addresses with colons need brackets to set the port apart, the IPv4-mapped one included.
  const std::vector<NodeInSTResp> nodes = {NodeEntry("2001:db8::1", 8080), NodeEntry("192.0.2.1", 80),
                                           NodeEntry("::ffff:192.0.2.2", 0)};
  std::mutex mu;
  std::vector<std::string> addresses;
  const std::vector<NodeInSTResp> got = FilterReachable(nodes, 5, [&](const NodeInSTResp&, const std::string& a) {
    std::lock_guard<std::mutex> lock(mu);
    addresses.push_back(a);
    // Stands in for a connection: only bracketed addresses count as reachable, so 2 of the 3 nodes
    // are kept.
    return a.front() == '[';
  });
  EXPECT_THAT(addresses, ::testing::UnorderedElementsAre("[2001:db8::1]:8080", "192.0.2.1:80", "[::ffff:192.0.2.2]:0"));
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace checker
