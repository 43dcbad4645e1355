#include "tx/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>

#include "protocols/tcp/tcp_protocol.h"
#include "speedtest/test_support.h"
#include "testing_util/wait.h"

namespace tx {
namespace {

using namespace std::chrono_literals;

// A stream that the control loop writes while the test reads it.
class LockedText : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

size_t Count(const std::string& text, const std::regex& line) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) n += std::regex_match(l, line);
  return n;
}

// Two testers on loopback, one printing and one quiet, both recording.
TEST(ProgressTest, PrintsEachIntervalAndRecordsRatesEvenWhenQuiet) {
  speedtest::SinkNode node;
  auto stop = std::make_shared<base::StopSignal>();
  const std::regex conn(
      R"( ?\d+: conned=true bps=\d+\.\d\dMb/s iops=\d+\.\d\d/s wait=(\d+\.\d\d|inf)ms io=\d+\.\d\dMiB\(\d+\))");
  // Only intervals that carried traffic count: a client connects on its
  // first reconnect tick, which can fall just before a print, so the first
  // interval with both connections up may have sent nothing.
  const std::regex sum(
      R"(SUM\(lo\): conned=2 bps=(?!0\.00)\d+\.\d\dMb/s iops=\d+\.\d\d/s )"
      R"(nicSendBps=\d+\.\d\dMb/s nicRcevBps=\d+\.\d\dMb/s)");
  std::vector<std::unique_ptr<speedtest::SpeedTester>> testers;
  for (int i = 0; i < 2; ++i) {
    auto tester = speedtest::NewSpeedTester(
        stop, std::make_shared<tcp::TCPProtocol>(), speedtest::SlowController(), 10, common::Logger(),
        speedtest::Mode::kRemoteUrl,
        speedtest::LoopbackSpec({speedtest::ConnTo(node.address()), speedtest::ConnTo(node.address(), "127.0.0.2")}));
    ASSERT_TRUE(tester.ok()) << tester.message();
    testers.push_back(std::move(*tester));
    testers.back()->Run();
  }
  LockedText printed;
  std::ostream out(&printed);
  std::ostringstream quietOut;
  evloop::Loop control;
  ASSERT_TRUE(control.Start().ok());
  Progress loud(control, false, 1, *testers[0], out);
  Progress quiet(control, true, 1, *testers[1], quietOut);
  loud.Start();
  quiet.Start();
  const bool printedTwice = testing_util::WaitUntil([&] { return Count(printed.Text(), sum) >= 2; }, 20s);
  loud.Stop();
  quiet.Stop();
  stop->Close();
  for (auto& t : testers) t->Stop();

  ASSERT_TRUE(printedTwice) << printed.Text();
  EXPECT_GE(Count(printed.Text(), conn), 4u) << printed.Text();
  const speedtest::SpeedTester::BitpsRecords first = testers[0]->GetBitpsRecords();
  EXPECT_GE(first.SendBitpsRecord.size(), 2u);
  EXPECT_EQ(first.NicSendBitpsRecord.size(), first.SendBitpsRecord.size());
  EXPECT_TRUE(first.RecvBitpsRecord.empty());  // the sink sends nothing back
  EXPECT_EQ(quietOut.str(), "");
  EXPECT_GE(testers[1]->GetBitpsRecords().SendBitpsRecord.size(), 1u);
}

}  // namespace
}  // namespace tx
