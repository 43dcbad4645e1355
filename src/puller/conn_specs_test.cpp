/*
 * Runs FillSpecConns over a table of node lists and counts, checking the order of the connections,
 * their addresses and their limits. Each case starts from a spec that already holds one
 * connection, so appending is told apart from replacing.
 */
#include "puller/conn_specs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing_util/node_entry.h"

namespace puller {
namespace {

using testing_util::NodeEntry;
using apitypes::dispatch::NodeInSTResp;

TEST(FillSpecConnsTest, CyclesThroughTheNodes) {
  struct Case {
    std::string name;
    std::vector<NodeInSTResp> nodes;
    int64_t count;
    netutil::IpProto ipProto;
    // One entry for each connection expected, in order; its size is also the expected number of
    // new connections.
    std::vector<std::string> remotes;
    std::vector<int64_t> limits;  // bits per second, both directions
  };
  const NodeInSTResp a = NodeEntry("10.0.0.1", 9000), b = NodeEntry("10.0.0.2", 80);
  // Five connections over two nodes take the node indices 0, 1, 0, 1, 0. In "node limits", 2.5
  // becomes 2500000 bits, 0 stays at the default 0, and -1.7 comes out as -1. A count of 0 or an
  // empty node list adds nothing.
  const std::vector<Case> cases = {
      {"ipv6 in brackets", {a, NodeEntry("2001:db8::1", 9000)}, 2, {}, {"10.0.0.1:9000", "[2001:db8::1]:9000"}, {0, 0}},
      {"more connections than nodes",
       {a, b},
       5,
       netutil::kIPv4,
       {"10.0.0.1:9000", "10.0.0.2:80", "10.0.0.1:9000", "10.0.0.2:80", "10.0.0.1:9000"},
       {0, 0, 0, 0, 0}},
      {"as many connections as nodes", {a, b}, 2, {}, {"10.0.0.1:9000", "10.0.0.2:80"}, {0, 0}},
      {"fewer connections than nodes", {a, b}, 1, netutil::kIPv6, {"10.0.0.1:9000"}, {0}},
      {"node limits",
       {NodeEntry("10.0.0.1", 1, 2.5), NodeEntry("10.0.0.1", 2, 0), NodeEntry("10.0.0.1", 3, -1.7)},
       3,
       {},
       {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.1:3"},
       {2500000, 0, -1}},
      {"no count", {a}, 0, {}, {}, {}},
      {"no nodes", {}, 3, {}, {}, {}},
  };
  for (const Case& c : cases) {
    speedtest::Spec spec;
    speedtest::ConnSpec kept;
    kept.RemoteAddr = "kept:1";
    spec.Conns.push_back(kept);

    FillSpecConns(spec, "192.0.2.7", "eth1", c.ipProto, c.count, c.nodes);

    // The extra one is the "kept:1" entry. A wrong size ends the whole test here, before the loop
    // could index past the end.
    ASSERT_EQ(spec.Conns.size(), c.remotes.size() + 1) << "input: " << c.name;
    EXPECT_EQ(spec.Conns[0].RemoteAddr, "kept:1") << "input: " << c.name;
    for (size_t i = 0; i < c.remotes.size(); ++i) {
      // Shifted by one to pass over the kept entry.
      const speedtest::ConnSpec& conn = spec.Conns[i + 1];
      EXPECT_EQ(conn.RemoteAddr, c.remotes[i]) << "input: " << c.name << " #" << i;
      EXPECT_EQ(conn.LocalAddr, "192.0.2.7") << "input: " << c.name << " #" << i;
      EXPECT_EQ(conn.BindNic, "eth1") << "input: " << c.name << " #" << i;
      EXPECT_EQ(conn.IpP, c.ipProto) << "input: " << c.name << " #" << i;
      EXPECT_EQ(conn.RXBandwidth.bits(), c.limits[i]) << "input: " << c.name << " #" << i;
      EXPECT_EQ(conn.TXBandwidth.bits(), c.limits[i]) << "input: " << c.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace puller
