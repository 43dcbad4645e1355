// How closely one line's connections follow the open-loop controller: six
// framed TCP connections to a loopback speedtest-node, paced at 100 Mb/s and
// then at 1 Gb/s for 10 s each; prints the application rate reached (every
// connection's SendByte * 8 / seconds, summed) and its ratio to the target.
#include <csignal>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing_util/running_program.h"
#include "protocols/tcp/tcp_protocol.h"
#include "speed_controler/open_controller.h"
#include "speedtest/speed_tester.h"
#include "testing_util/program.h"
#include "testing_util/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 6;
// The size is counted in bits: 256000 / 8 = 32000 bytes per block.
constexpr units::Size kBlock(256000);  // "32KB"
constexpr auto kWindow = 10s;

// The address the node reports in its "listening tcp <address>" line.
std::string ListeningAddress(const testing_util::RunningProgram& node) {
  const std::vector<std::string> lines = node.WaitLines(1, 10s);
  // No line within 10 s gives an empty address, as does a first line whose second word is not
  // "tcp"; main takes either as a failed start.
  if (lines.empty()) return "";
  std::istringstream words(lines[0]);
  std::string listening, proto, address;
  words >> listening >> proto >> address;
  return proto == "tcp" ? address : "";
}

// Returns false in every case, so that Measure can report and give up in one statement.
bool Fail(const char* what, const std::string& why) {
  fprintf(stderr, "%s: %s\n", what, why.c_str());
  return false;
}

bool AllConnected(const speedtest::SpeedTester& tester) {
  const std::vector<speedtest::SpeedStat> stats = tester.Stats();
  return std::all_of(stats.begin(), stats.end(), [](const speedtest::SpeedStat& s) { return s.Connected == 1; });
}

// Runs one tester at `target` bits per second; false when it cannot.
bool Measure(const std::string& node, units::Size target) {
  speedtest::Spec spec;
  spec.StatNic = "lo";
  spec.TXBandwidth = target;
  spec.TestDuration = kWindow;
  spec.SizePerWriteByte = kBlock;
  spec.SizePerReadByte = kBlock;
  speedtest::ConnSpec conn;
  conn.RemoteAddr = node;
  conn.LocalAddr = "127.0.0.1";
  // All six connections share one spec; the local address names no port.
  spec.Conns.assign(kConnections, conn);

  // One controller paces all six connections, so ExpectRate is the target of their sum, not of
  // each. Rate and block size are both given in bits.
  auto controller = speed_controler::NewOpenController(
      common::Logger(), {.ExpectRate = static_cast<double>(target.bits()), .Bs = static_cast<double>(kBlock.bits())});
  if (!controller.ok()) return Fail("controller", controller.message());
  auto tester = speedtest::NewSpeedTester(std::make_shared<base::StopSignal>(), std::make_shared<tcp::TCPProtocol>(),
                                          *controller, kConnections + 50, common::Logger(), speedtest::Mode::kRemoteUrl,
                                          spec);
  if (!tester.ok()) return Fail("tester", tester.message());

  (*tester)->Run();
  // Waiting for every connection before the clock starts keeps connection set-up out of the
  // measured window.
  if (!testing_util::WaitUntil([&] { return AllConnected(**tester); }, 10s)) {
    return Fail("tester", "the connections did not come up");
  }
  (*tester)->Reset();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::vector<speedtest::SpeedStat> stats = (*tester)->Stats();
  // The divisor is the time that really passed, read right after the counters, because sleep_for
  // may sleep longer than asked.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  (*tester)->Stop();

  double bits = 0;
  // SendByte counts bytes, the target bits. For example, 125,000,000 bytes over all connections in
  // 10 s are 1e9 bits, so 1e8 bits per second: a ratio of 1.0000 at the 100 Mb/s target.
  for (const speedtest::SpeedStat& stat : stats) bits += static_cast<double>(stat.SendByte) * 8;
  const double rate = bits / elapsed.count();
  printf("target %8.2f Mb/s  achieved %8.2f Mb/s  ratio %.4f  (%d connections, %.2f s)\n", target.Mb(), rate / 1e6,
         rate / static_cast<double>(target.bits()), kConnections, elapsed.count());
  // True means that a figure was printed, however far the ratio is from 1.
  return true;
}

}  // namespace

int main() {
  // Port 0 lets the system pick a free port, so the address has to be read from the node's output.
  testing_util::RunningProgram node({testing_util::BinPath("speedtest-node"), "--tcp", "127.0.0.1:0"}, {});
  const std::string address = ListeningAddress(node);
  if (address.empty()) {
    Fail("speedtest-node did not start", node.Err());
    return 1;
  }
  // Both targets run in turn against the same node, each with a new controller and tester; a
  // failure at the first skips the second.
  for (const units::Size target : {units::Size(100000000), units::Size(1000000000)}) {
    if (!Measure(address, target)) return 1;
  }
  node.Stop(SIGTERM, 5s);
  return 0;
}
