/*
 * Exercises the line lab with real pings sent from its host namespace, and checks that the
 * namespace is gone once the lab object is. Each test brings up a lab of its own and skips without
 * root.
 */
#include "testing_util/lab.h"

#include <gtest/gtest.h>

#include "testing_util/program.h"

namespace testing_util {
namespace {

// The lab itself: lines answer pings at the shared target, through their own
// device, and injected loss shows.
TEST(LabTest, LinesReachTheirNodeAndThePingTarget) {
  if (!IsRoot()) GTEST_SKIP() << "the line lab needs root";
  auto lab = Lab::Up({"50mbit", "20mbit"});
  ASSERT_TRUE(lab.ok()) << lab.message();
  for (int line : {1, 2}) {
    // Binding ping to the line's NIC makes the echo take that line, though both lines share one
    // target address.
    const auto ping = RunProgram(Lab::InNs((*lab)->HostNs(), {"ping", "-c", "3", "-i", "0.01", "-I",
                                                             Lab::LineNic(line), "-nq", Lab::kPingTarget}));
    EXPECT_EQ(ping.exit_status, 0) << ping.out << ping.err;
    // The leading space matters: without it, "100% packet loss" would match as well.
    EXPECT_NE(ping.out.find(" 0% packet loss"), std::string::npos) << ping.out;
  }
  const base::Status loss = (*lab)->Loss(1, 1000);
  ASSERT_TRUE(loss.ok()) << loss.message();
  const auto lost = RunProgram(Lab::InNs((*lab)->HostNs(), {"ping", "-c", "3", "-i", "0.01", "-W", "1", "-I",
                                                           Lab::LineNic(1), "-nq", Lab::kPingTarget}));
  EXPECT_NE(lost.out.find("100% packet loss"), std::string::npos) << lost.out;
}

TEST(LabTest, TearsDownItsNamespaces) {
  if (!IsRoot()) GTEST_SKIP() << "the line lab needs root";
  std::string host;
  {
    auto lab = Lab::Up({"10mbit"});
    ASSERT_TRUE(lab.ok()) << lab.message();
    // The name is copied out because the lab is destroyed at the end of this block.
    host = (*lab)->HostNs();
  }
  const auto list = RunProgram({"ip", "netns", "list"});
  EXPECT_EQ(list.out.find(host), std::string::npos) << list.out;
}

}  // namespace
}  // namespace testing_util
