#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing_util/lab.h"
#include "testing_util/lab_fixture.h"

namespace rx {
namespace {

using namespace std::chrono_literals;
using testing_util::Lab;

// The mean of a one-line run's per-second NIC rates (Mb/s) of one kind
// ("nicSendBps", "nicRecv") over the seconds in which the connections moved
// data, after the first of them: that one holds the connections' ramp.
double NicPerSecond(const std::string& progress, const std::string& kind) {
  const std::regex sum("^SUM.* bps=([0-9.]+)Mb/s .*" + kind + "=([0-9.]+)Mb/s");
  std::vector<double> rates;
  std::istringstream lines(progress);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, sum) && std::stod(m[1]) > 0) rates.push_back(std::stod(m[2]));
  }
  if (rates.size() < 2) return 0;
  return std::accumulate(rates.begin() + 1, rates.end(), 0.0) / static_cast<double>(rates.size() - 1);
}

// A long line across the network: 200 Mbit/s with 40 ms and 0.5% random
// loss each way. One TCP flow on it measures its own reaction to loss, not
// the line; run as an operator runs them, at the contracted rate, the
// upload and the download each fill it.
class LongLineLabTest : public testing_util::LabFixture {
 protected:
  static constexpr double kLineMbps = 200;

  void SetUp() override {
    LabFixture::SetUp();
    if (IsSkipped()) return;
    Up({"200mbit"});
    const base::Status delayed = lab_->Delay(1, 40, 5);
    ASSERT_TRUE(delayed.ok()) << delayed.message();
  }

  // `speedtest COMMAND args...` bound to the line, its node from the node
  // list file, run to its end.
  testing_util::LabRun Run(const std::string& command, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {command,   "--bind_nic",     Lab::LineNic(1), "--bind_ip",
                                     Lab::HostAddr(1), "--direct_v2", NodeList()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_util::Finish(*Start(argv), 60s);
  }
};

TEST_F(LongLineLabTest, MeasuresUploadAndDownloadAtTheLineRate) {
  StartNode(1, "--tcp");
  const testing_util::LabRun up = Run("tx", {"200Mb", "12s"});
  StartNode(1, "--tcpsafe");
  const testing_util::LabRun down = Run("rx", {"--mode", "rx_server", "--line_bw", "200Mb", "--duration", "12s"});

  ASSERT_EQ(up.exit_status, 0) << up.err;
  ASSERT_EQ(down.exit_status, 0) << down.err;
  EXPECT_GE(NicPerSecond(up.out, "nicSendBps"), 0.97 * kLineMbps) << up.out;
  EXPECT_GE(NicPerSecond(down.out, "nicRecv"), 0.97 * kLineMbps) << down.out;
}

}  // namespace
}  // namespace rx
