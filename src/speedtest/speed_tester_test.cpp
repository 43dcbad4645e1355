/*
 * Tests the speed tester from plan checking up to paced transfers over loopback sockets. The first
 * tests call free or static functions with tables of inputs; the fixtures then build testers
 * through NewSpeedTester, run them against sinks, closed ports or a local HTTP server, and judge
 * them by Stats() and log lines. Settings are process-wide, so the tests that change the loop
 * count put the saved ones back. Work runs on other threads, so results that take time are awaited
 * with WaitUntil or a future, while those due on return, as after Stop, are read at once.
 */
#include "speedtest/speed_tester.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <sys/socket.h>

#include "dispatchcli/fakedispatch/fake_dispatch.h"
#include "protocols/http/http_protocol.h"
#include "protocols/tcp/tcp_protocol.h"
#include "settings/settings.h"
#include "speedtest/test_support.h"
#include "testing_util/fake_clock.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/fake_host.h"
#include "testing_util/wait.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

// An address for plans whose clients never run.
constexpr char kNowhere[] = "127.0.0.1:9";

// Each case alters one part of a plan that is otherwise accepted, so the message can only come
// from that part. The whole message is compared, so a change of wording, including the "invaild"
// and "creat" spellings, breaks the test.
TEST(NewSpeedTesterTest, RefusesBadPlans) {
  struct Case {
    std::string name;
    std::function<void(Spec&)> change;
    std::string want;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"valid", [](Spec&) {}, ""},
      {"duration 8s", [](Spec& s) { s.TestDuration = 8s; }, ""},
      {"duration 7.9s", [](Spec& s) { s.TestDuration = 7900ms; }, "invaild spec: duration < 8s"},
      {"rx below a block",
       [](Spec& s) {
         // Sizes are built from bits: 262144 bits are 32768 bytes, printed as 32.77kB, and 100000
         // bits a second would not carry one such block. The connection rate case below works the
         // same way: 16000 bits are 2000 bytes, under 4KiB.
         s.RXBandwidth = units::Size(100000);
         s.SizePerReadByte = units::Size(262144);
       },
       "invaild spec: rbw=100Kb < bs=32.77kB"},
      {"tx below a block",
       [](Spec& s) {
         s.TXBandwidth = units::Size(100000);
         s.SizePerWriteByte = units::Size(262144);
       },
       "invaild spec: wbw=100Kb < bs=32.77kB"},
      {"no connection", [](Spec& s) { s.Conns.clear(); }, "invaild spec: count of conn is 0"},
      {"shaper out of range",
       [](Spec& s) { s.RxWCtx = {.Enable = true, .MinDivMax = 0.5, .Hiptime = 25}; }, "hiptime[25] not in 0~24"},
      {"shaper off ignores its values", [](Spec& s) { s.RxWCtx.Hiptime = 25; }, ""},
      {"client without remote", [](Spec& s) { s.Conns.push_back(ConnTo("")); },
       "creat client failed: validate config failed: 'RemoteAddr' is empty"},
      {"connection rate below a block a second",
       [](Spec& s) { s.Conns[0].RXBandwidth = units::Size(16000); },
       "creat client failed: validate config failed: rx bandwidth 16Kb < one block of 4KiB per second"},
  };
  // The plan is built anew for each case, so no change carries over to the next one. No tester is
  // run here, which is why the address never needs to answer.
  for (const Case& c : cases) {
    Spec spec = LoopbackSpec({ConnTo(kNowhere)});
    c.change(spec);
    const auto tester = NewSpeedTester(std::make_shared<base::StopSignal>(), std::make_shared<tcp::TCPProtocol>(),
                                       std::make_shared<GateController>(), 10, common::Logger(), Mode::kRemoteUrl,
                                       spec);
    // An accepted plan is mapped to "", so one comparison covers both outcomes: a refusal where ""
    // is wanted fails, and so does an acceptance where a message is wanted.
    EXPECT_EQ(tester.ok() ? "" : tester.message(), c.want) << "input: " << c.name;
  }
}

TEST(NewSpeedTesterTest, ClientsNeedALimiter) {
  // Without a write controller, only a line read pacer would do.
  const auto tester = NewSpeedTester(std::make_shared<base::StopSignal>(), std::make_shared<tcp::TCPProtocol>(),
                                     nullptr, 10, common::Logger(), Mode::kRemoteUrl, LoopbackSpec({ConnTo(kNowhere)}));
  ASSERT_FALSE(tester.ok());
  EXPECT_EQ(tester.message(), "creat client failed: validate config failed: bandwidth limiter is nil");
}

// The second is part of the hashed input: "eth0" gives 568140 and, one second later, 354714. Tests
// that predict an ID must therefore know the second it was made in. The result is a plain decimal
// number, so it can have fewer than six digits, as 2154 shows.
TEST(MakeIDTest, IsTheCrcOfTextAndSecondBelowAMillion) {
  struct Case {
    std::string text;
    int64_t now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"eth0", 1700000000, "568140"},
      {"eth0", 1700000001, "354714"},
      {"", 1700000000, "713729"},
      {"ppp178", 1700000000, "2154"},  // no leading zeros
  };
  for (const Case& c : cases) EXPECT_EQ(makeID(c.text, c.now), c.want) << "input: " << c.text << " " << c.now;
}

// The keys come out in alphabetical order because nlohmann::json keeps objects sorted by key, so
// hiptime precedes mindivmax although the initializer names them the other way round.
TEST(WaveCtxTest, WritesItsJsonKeys) {
  const nlohmann::json j = WaveCtx{.Enable = true, .MinDivMax = 0.5, .Hiptime = 20};
  EXPECT_EQ(j.dump(), R"({"enable":true,"hiptime":20,"mindivmax":0.5})");
}

// The deviation divides by n - 1: for 5, 1, 3 the mean is 3, the squares sum to 8, and the root of
// 8 / 2 is 2. One sample gives 0 instead of a division by zero, and no samples give three zeros.
// The first value is a high percentile taken from the sorted samples: 96 out of 1 to 100, and with
// three samples simply the largest.
TEST(GetBitpsDetailTest, PercentileMaximumAndDeviation) {
  struct Case {
    std::string name;
    std::vector<double> samples;
    std::tuple<double, double, double> want;
  };
  std::vector<double> hundred;
  // Filled from 100 down to 1, so the expected 96 comes out only if the samples are sorted first.
  for (int i = 1; i <= 100; ++i) hundred.push_back(101 - i);
  const std::vector<Case> cases = {
      {"three", {5, 1, 3}, {5, 5, 2}},
      {"single", {7}, {7, 7, 0}},
      {"empty", {}, {0, 0, 0}},
      {"1 to 100", hundred, {96, 100, 29.011491975882016}},
  };
  for (const Case& c : cases) {
    // GetBitpsDetail sorts the vector it is given, which the last check relies on, so each case
    // hands over a copy.
    std::vector<double> samples = c.samples;
    const auto [percentile, maximum, deviation] = SpeedTester::GetBitpsDetail(samples);
    EXPECT_EQ(percentile, std::get<0>(c.want)) << "input: " << c.name;
    EXPECT_EQ(maximum, std::get<1>(c.want)) << "input: " << c.name;
    // The percentile and the maximum are samples themselves and compare exactly; the deviation
    // comes out of a square root and is allowed a rounding difference.
    EXPECT_DOUBLE_EQ(deviation, std::get<2>(c.want)) << "input: " << c.name;
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << "input: " << c.name;
  }
}

// A tester on a fake clock: its IDs are dated by a wall time the test sets,
// and its clients connect once, never reconnecting on their own. It logs at
// debug level into lines the test reads. Addresses that the tests' clients
// dial refuse them for the whole test; others only name a client.
class SpeedTesterTest : public ::testing::Test {
 protected:
  // The limit bounds later AddOneConn calls, not the connections of the plan. A refused plan is
  // recorded as a failure and yields null: ASSERT cannot be used here because it returns no value.
  std::unique_ptr<SpeedTester> NewTester(std::vector<ConnSpec> conns, int limit = 10) {
    auto tester = NewSpeedTester(stop_, tcp_, controller_, limit, logger_, Mode::kRemoteUrl,
                                 LoopbackSpec(std::move(conns)), clock_);
    EXPECT_TRUE(tester.ok()) << tester.message();
    return tester.ok() ? std::move(*tester) : nullptr;
  }

  // Counts the lines that contain the text anywhere, so a short text also matches longer messages.
  // Callers use the count either as a yes or no or to prove that something happened exactly once.
  // The lock is needed because SpeedTest logs from another thread in some tests.
  int Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // An end time of 0 marks a client that has not ended. With no clients at all the answer is true,
  // so callers that care check the number of stats separately.
  static bool AllEnded(const SpeedTester& tester) {
    for (const SpeedStat& stat : tester.Stats()) {
      if (stat.EndAtTs == 0) return false;
    }
    return true;
  }

  // The Unix second the next ID is dated by.
  int64_t Now() { return base::UnixNow(clock_); }
  // Steps the wall time alone by one second.
  void NextSecond() { clock_.StepWall(1s); }

  // Members are destroyed in reverse order, so the clock, the mutex and the lines outlive the
  // logger and the other members declared after them.
  testing_util::FakeClock clock_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // The logger captures the fixture and writes to lines_ under mutex_, so a tester holding it must
  // be gone before the fixture is. Testers are locals of the tests or members of a derived
  // fixture, both of which end earlier.
  common::Logger logger_ = common::NewLogger(common::Level::kDebug, [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  });
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  std::shared_ptr<Protocol> tcp_ = std::make_shared<tcp::TCPProtocol>();
  std::shared_ptr<speed_controler::Controller> controller_ = SlowController();
  // Two separate closed ports give two addresses, and so two predictable IDs within the same
  // second. They stay members so that the addresses keep refusing until the test is over.
  const fakedispatch::ClosedPort closed_;
  const fakedispatch::ClosedPort other_closed_;
  // Initialized from the closed ports, so these strings must stay declared after them.
  const std::string refusing_ = closed_.Address();
  const std::string other_refusing_ = other_closed_.Address();
};

TEST_F(SpeedTesterTest, EveryPlannedConnectionGetsItsOwnClient) {
  SinkNode node;
  // Six identical entries made in the same second would hash to the same ID. The map is keyed by
  // ID, so a size of 6 proves that each client still got one of its own.
  auto tester = NewTester(std::vector<ConnSpec>(6, ConnTo(node.address())));
  const SpeedTester::Clients clients = tester->GetAllClient();
  ASSERT_EQ(clients.size(), 6u);
  for (const auto& [id, client] : clients) {
    EXPECT_EQ(client->GetID(), id);
    EXPECT_LE(id.size(), 6u) << "input: " << id;
    // IDs are remainders below a million, hence at most six characters, all of them digits.
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << "input: " << id;
  }

  tester->Run();
  // Both ends are awaited, since the node may count a connection before the client's own stats
  // show it, or the other way round.
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    const std::vector<SpeedStat> stats = tester->Stats();
    return node.connections() == 6 &&
           std::all_of(stats.begin(), stats.end(), [](const SpeedStat& s) { return s.Connected == 1; });
  }));
  // The stats are read right after Stop without waiting, so Stop must not return before each
  // client has ended and shows itself as disconnected.
  tester->Stop();
  for (const SpeedStat& stat : tester->Stats()) {
    EXPECT_GT(stat.EndAtTs, 0) << "input: " << stat.ID;
    EXPECT_EQ(stat.Connected, 0) << "input: " << stat.ID;
  }
}

// The threads of this process now.
int Threads() {
  // Linux lists the count as "Threads:" followed by a number. Reading word by word finds that key
  // wherever its line stands; -1 means that it was not found.
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    if (key == "Threads:") {
      int threads = 0;
      status >> threads;
      return threads;
    }
  }
  return -1;
}

// The IDs of the threads of this process now.
std::set<std::string> ThreadIds() {
  // Each entry under /proc/self/task is a directory named after one thread ID. The set keeps the
  // names in string order, which the set differences below need on both sides.
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

TEST_F(SpeedTesterTest, AThousandConnectionsCostNoThreadEach) {
  constexpr size_t kConns = 1000;
  SinkNode node;  // whose connections cost no thread either
  // Counted after the node is up, so its threads are not charged to the tester.
  const int before = Threads();
  // The tester keeps the default limit of 10, which does not stand in the way of a plan with 1000
  // connections.
  auto tester = NewTester(std::vector<ConnSpec>(kConns, ConnTo(node.address())));
  tester->Run();
  ASSERT_TRUE(testing_util::WaitUntil([&] { return node.connections() == kConns; }, 60s))
      << "connected: " << node.connections();
  // hardware_concurrency may return 0 when the number is unknown, so at least one core is assumed.
  // With 8 cores the bound is 2 * 8 + 8 = 24 threads, far from the 1000 that one thread per
  // connection would cost.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(Threads() - before, 2 * cores + 8) << "before: " << before;
  tester->Stop();
  EXPECT_TRUE(AllEnded(*tester));
}

// The server's own threads are a fixed pool, one per connection so that
// every download runs at once, all started before the count begins.
TEST_F(SpeedTesterTest, ManyHttpDownloadsCostNoThreadEach) {
  constexpr size_t kConns = 200;
  // An endless download holds its pool thread until it ends, so the pool needs at least one thread
  // per connection; the eight others are spare.
  constexpr size_t kServerThreads = kConns + 8;
  const int alone = Threads();
  httplib::Server server;
  // The server takes ownership of the pool returned here and deletes it.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  int listening = -1;
  // This hook is the one place where the library hands out its listening socket, which the later
  // call to listen needs. It replaces the library's default options, so SO_REUSEADDR is set by
  // hand.
  server.set_socket_options([&](int fd) {
    listening = fd;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    // No length is given, so the library keeps calling the provider for as long as it returns
    // true. A failed write returns false and ends the response once the client has gone.
    response.set_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The library's backlog of 5 would turn most of the connects at once
  // away, for seconds.
  ASSERT_EQ(::listen(listening, kConns), 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // The expected count is the threads from before, one for the serving thread and 208 for the
  // pool. Counting earlier would charge pool threads that start late to the tester.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Threads() == alone + 1 + static_cast<int>(kServerThreads); }))
      << "threads: " << Threads();

  const int before = Threads();
  Spec spec = LoopbackSpec(
      std::vector<ConnSpec>(kConns, ConnTo("http://127.0.0.1:" + std::to_string(port) + "/endless", "")));
  spec.RXBandwidth = units::Size(static_cast<int64_t>(kConns) * 20 * kTestBlock.bits());  // 20 blocks a second each
  // There is no write controller here: the RXBandwidth of the plan gives the line a read pacer,
  // which is enough as a limiter. No clock is passed either, so this test does not use the fake
  // one.
  auto tester = NewSpeedTester(stop_, std::make_shared<http::HTTPProtocol>(), nullptr, kConns, logger_,
                               Mode::kRemoteUrl, spec);
  ASSERT_TRUE(tester.ok()) << tester.message();
  (*tester)->Run();
  // Counts the clients that are connected and have received something, so reaching 200 means that
  // all downloads are under way at the same moment, when the threads are counted.
  const auto downloading = [&] {
    const std::vector<SpeedStat> stats = (*tester)->Stats();
    return static_cast<size_t>(std::count_if(stats.begin(), stats.end(),
                                             [](const SpeedStat& s) { return s.Connected == 1 && s.RecvCount > 0; }));
  };
  ASSERT_TRUE(testing_util::WaitUntil([&] { return downloading() == kConns; }, 60s))
      << "downloading: " << downloading();
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(Threads() - before, 2 * cores + 8) << "before: " << before;
  (*tester)->Stop();
  EXPECT_TRUE(AllEnded(**tester));
  // Stopping makes listen_after_bind return; joining before that would wait forever.
  server.stop();
  serving.join();
}

TEST_F(SpeedTesterTest, TheEventLoopsSettingSetsTheLoopCount) {
  const settings::Settings saved = settings::Current();
  // The threads a new tester adds: its loops and those of its other parts.
  const auto threadsAdded = [&](unsigned setting) {
    settings::Settings s = saved;
    s.event_loops = setting;
    settings::Install(s);
    // New thread IDs, not the count: the threads of the previous tester may
    // still be leaving the count after their join.
    const std::set<std::string> before = ThreadIds();
    const auto tester = NewTester({ConnTo("127.0.0.1:9001")});
    std::vector<std::string> added;
    std::ranges::set_difference(ThreadIds(), before, std::back_inserter(added));
    return static_cast<int>(added.size());
  };
  // With one loop, whatever is added beyond it belongs to other parts. Subtracting that number
  // leaves the loops alone: a setting of 3 must add 3 + others threads.
  const int others = threadsAdded(1) - 1;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A setting of 0 stands for one loop per core; any other value tried here is taken as it is.
  for (const auto& [setting, loops] : std::vector<std::pair<unsigned, int>>{{0, cores}, {3, 3}}) {
    EXPECT_EQ(threadsAdded(setting) - others, loops) << "input: event_loops " << setting;
  }
  settings::Install(saved);
}

// Ten lines cost no more threads than one: their testers share the loops.
TEST_F(SpeedTesterTest, TheTestersOfAProcessShareTheirLoops) {
  const settings::Settings saved = settings::Current();
  settings::Settings s = saved;
  s.event_loops = 2;
  settings::Install(s);
  // The testers are collected in a vector so that all of them are alive when the threads are
  // counted. They end with the call, and their loops with them: that is why the second call again
  // sees two new threads and not none.
  const auto threadsAdded = [&](size_t lines) {
    const std::set<std::string> before = ThreadIds();
    std::vector<std::unique_ptr<SpeedTester>> testers;
    for (size_t i = 0; i < lines; ++i) testers.push_back(NewTester({ConnTo("127.0.0.1:9001")}));
    std::vector<std::string> added;
    std::ranges::set_difference(ThreadIds(), before, std::back_inserter(added));
    return added.size();
  };
  const size_t one = threadsAdded(1);
  EXPECT_EQ(one, 2u) << "the loops alone";
  EXPECT_EQ(threadsAdded(10), one);
  settings::Install(saved);
}

TEST_F(SpeedTesterTest, AddOneConnStopsAboveTheLimit) {
  auto tester = NewTester({ConnTo("127.0.0.1:9001"), ConnTo("127.0.0.1:9002"), ConnTo("127.0.0.1:9003")}, 3);
  // The limit is checked against the count before adding, and only a count above it is refused: 3
  // is not greater than 3, so a fourth connection gets in, and the next call finds 4 and fails.
  EXPECT_TRUE(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9004")}, controller_).ok()) << "accepted at 3";
  EXPECT_EQ(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9005")}, controller_).message(),
            "the current number of connections is greater than the threshold: [3]");
  EXPECT_EQ(tester->GetAllClient().size(), 4u);
}

TEST_F(SpeedTesterTest, AddOneConnSkipsBadBlackListedAndRepeatedEntries) {
  auto tester = NewTester({ConnTo("127.0.0.1:9001")});
  // The black list is keyed by remote address and not by ID, which is what lets it hold after the
  // ID has changed with the second.
  tester->SetBlackCli("127.0.0.1:9002", std::string("failing"));
  ASSERT_TRUE(tester->GetBlackCli("127.0.0.1:9002").has_value());

  // Each of the three entries is skipped for a different reason, and the call fails only once none
  // is left. The reasons themselves appear in the log, not in the returned message.
  EXPECT_EQ(tester->AddOneConn(tcp_, {ConnTo(""), ConnTo("127.0.0.1:9002"), ConnTo("127.0.0.1:9001")}, controller_)
                .message(),
            "the available node was not found");
  EXPECT_TRUE(Logged("add conn failed: creat client failed: validate config failed: 'RemoteAddr' is empty"));
  const std::string black = makeID("127.0.0.1127.0.0.1:9002", Now());
  EXPECT_TRUE(Logged("AddConn, black client: [" + black + "] so continue, remote addr: [127.0.0.1:9002]"));
  EXPECT_TRUE(Logged("AddConn, repeat client: [" + makeID("127.0.0.1127.0.0.1:9001", Now()) + "]"));

  // Only the first usable entry is added.
  ASSERT_TRUE(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9002"), ConnTo("127.0.0.1:9003"),
                                        ConnTo("127.0.0.1:9004")}, controller_)
                  .ok());
  EXPECT_EQ(tester->GetAllClient().count(makeID("127.0.0.1127.0.0.1:9003", Now())), 1u);
  // One planned connection plus one added: 9002 was passed over, 9003 was taken and 9004 was not
  // used.
  EXPECT_EQ(tester->GetAllClient().size(), 2u);

  // The black list holds the node, whatever second its next ID is made in.
  NextSecond();
  EXPECT_EQ(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9002")}, controller_).message(),
            "the available node was not found");
}

TEST_F(SpeedTesterTest, AddOneConnPrefersNodesNotYetOpen) {
  auto tester = NewTester({ConnTo("127.0.0.1:9001")});
  // A second later the open node makes a fresh ID, so only the order keeps it out.
  NextSecond();
  ASSERT_TRUE(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9001"), ConnTo("127.0.0.1:9002")}, controller_).ok());
  // 9002 is chosen although it stands second in the list, because 9001 already has a client.
  EXPECT_EQ(tester->GetAllClient().count(makeID("127.0.0.1127.0.0.1:9002", Now())), 1u);
  // With every node open, an open one is still better than none.
  NextSecond();
  ASSERT_TRUE(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9001"), ConnTo("127.0.0.1:9002")}, controller_).ok());
  // Both nodes are open now, so the first of the list is taken again. The new second gives it an
  // ID that is not in the map yet; within the same second it would be skipped as a repeat.
  EXPECT_EQ(tester->GetAllClient().count(makeID("127.0.0.1127.0.0.1:9001", Now())), 1u);
}

TEST_F(SpeedTesterTest, RmClientStopsAndForgetsOneClient) {
  auto tester = NewTester({ConnTo(refusing_), ConnTo(other_refusing_)});
  tester->Run();
  const std::string id = makeID("127.0.0.1" + refusing_, Now());
  // The test holds its own reference, so the client can still be asked for its stats after the
  // tester has forgotten it.
  const std::shared_ptr<Client> removed = tester->GetAllClient().at(id);

  ASSERT_TRUE(tester->RmClient(id).ok());
  // Removal is visible in the tester's stats at once, but the client's end is awaited, since it
  // may come after RmClient has returned.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return removed->Stat().EndAtTs > 0; }));
  const std::vector<SpeedStat> stats = tester->Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].ID, makeID("127.0.0.1" + other_refusing_, Now()));
  EXPECT_EQ(tester->RmClient(id).message(), "not find client: " + id);

  ASSERT_TRUE(tester->RmClient(stats[0].ID).ok());
  EXPECT_TRUE(tester->Stats().empty());
}

TEST_F(SpeedTesterTest, SpeedTestEndsAfterEveryClientIncludingAddedOnes) {
  auto tester = NewTester({ConnTo(refusing_), ConnTo(refusing_)});
  auto test = std::async(std::launch::async, [&] { tester->SpeedTest(); });
  // Nothing waits for SpeedTest to have started its clients, so the addition may fall before or
  // after that. In either case the added client has to be among the three that end.
  ASSERT_TRUE(tester->AddOneConn(tcp_, {ConnTo(other_refusing_)}, controller_).ok());
  stop_->Close();
  ASSERT_EQ(test.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tester->Stats().size(), 3u);
  EXPECT_TRUE(AllEnded(*tester));
  EXPECT_TRUE(Logged("clients stop succeeded and return result"));
  EXPECT_EQ(tester->AddOneConn(tcp_, {ConnTo("127.0.0.1:9005")}, controller_).message(),
            "tester is stopping, no connection added");
}

TEST_F(SpeedTesterTest, ResetZeroesEveryClient) {
  auto tester = NewTester({ConnTo(refusing_), ConnTo(other_refusing_)});
  tester->Run();
  // Both failures must be in before Reset. These clients do not try again on their own, so no
  // later failure can raise the count between Reset and the check.
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    const std::vector<SpeedStat> stats = tester->Stats();
    return std::all_of(stats.begin(), stats.end(), [](const SpeedStat& s) { return s.ConnectFailedCount > 0; });
  }));
  tester->Reset();
  for (const SpeedStat& stat : tester->Stats()) EXPECT_EQ(stat.ConnectFailedCount, 0) << "input: " << stat.ID;
}

std::string NetDev(int64_t received, int64_t sent) {
  return testing_util::kProcNetDevHeader + testing_util::ProcNetDevLine("ppp0", received, sent);
}

// A line "ppp0" whose kernel counters the test writes.
class LineWatchTest : public SpeedTesterTest {
 protected:
  void SetUp() override {
    // The counters must be in place before the tester is built, because it takes its starting
    // point from them: the first interval is measured from 100 and 200.
    host_.Write("/proc/net/dev", NetDev(100, 200));
    Spec spec = LoopbackSpec({ConnTo(refusing_), ConnTo(other_refusing_)});
    spec.StatNic = "ppp0";
    auto tester = NewSpeedTester(stop_, tcp_, controller_, 10, logger_, Mode::kRxServer, spec);
    ASSERT_TRUE(tester.ok()) << tester.message();
    tester_ = std::move(*tester);
    auto nics = nicstater::NewNicStater();
    ASSERT_TRUE(nics.ok()) << nics.message();
    nics_ = std::move(*nics);
  }

  testing_util::FakeHost host_;
  std::unique_ptr<SpeedTester> tester_;
  std::unique_ptr<nicstater::NicStater> nics_;
};

TEST_F(LineWatchTest, IntervalNicBytesAreSinceThePreviousCall) {
  host_.Write("/proc/net/dev", NetDev(1100, 2200));
  // The pair holds sent bytes first: 2200 - 200 = 2000 sent and 1100 - 100 = 1000 received. The
  // second call starts from those readings and finds no change.
  EXPECT_EQ(tester_->GetInterValNicByte(), std::make_pair(int64_t{2000}, int64_t{1000}));
  EXPECT_EQ(tester_->GetInterValNicByte(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(LineWatchTest, SilentLineStopsTheClientsAndKeepsTheLastStats) {
  auto test = std::async(std::launch::async, [&] { tester_->SpeedTest(); });
  // The log line shows that the clients have been started, so the watch that follows has something
  // to stop.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return Logged("start to speedtest with") > 0; }));
  host_.Write("/proc/net/dev", NetDev(5000, 6000));
  auto watch = std::async(std::launch::async, [&] { tester_->CheckRxLineRetry(*nics_, 10ms); });
  // Two entries in RxStats show that the watch has taken stats at least once while the line was
  // still alive.
  ASSERT_TRUE(testing_util::WaitUntil([&] { return tester_->RxStats().size() == 2; }));
  EXPECT_FALSE(tester_->RxLineReply());

  host_.Write("/proc/net/dev", NetDev(0, 0));  // the dial-up line redialed
  ASSERT_EQ(watch.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(tester_->RxLineReply());
  EXPECT_TRUE(AllEnded(*tester_));
  // The kept stats carry end times, so they were taken after the clients had stopped and not
  // merely copied from an earlier pass.
  for (const SpeedStat& stat : tester_->RxStats()) EXPECT_GT(stat.EndAtTs, 0) << "input: " << stat.ID;

  stop_->Close();
  ASSERT_EQ(test.wait_for(10s), std::future_status::ready);
  // Closing the signal after the watch has stopped the clients must not stop them again. The text
  // also matches the longer message that ends with "and return result", so one line covers both
  // paths.
  EXPECT_EQ(Logged("clients stop succeeded"), 1) << "the clients are stopped once";
}

TEST_F(LineWatchTest, WatchEndsWithTheTest) {
  auto watch = std::async(std::launch::async, [&] { tester_->CheckRxLineRetry(*nics_, 10ms); });
  stop_->Close();
  ASSERT_EQ(watch.wait_for(10s), std::future_status::ready);
  // The flag tells the two endings apart: it is set when the line went silent and stays false when
  // the stop signal ended the watch.
  EXPECT_FALSE(tester_->RxLineReply());
}

// The connections of a line share its pacer: on one loop or several, each
// gets its turn at writing and at reading, so that the line, not one
// connection, sets the result. Real time: the line's pacing runs on the
// steady clock.
class LineTurnsTest : public ::testing::Test {
 protected:
  struct Case {
    const char* direction;  // "tx" or "rx"
    int64_t blocksPerSecond;  // of the line
    size_t conns;
    unsigned loops;  // the setting; 0: one per core
    int64_t cap = 0;  // blocks per second of each connection's own pacer; 0: none
  };

  // The first second is left out of the sums, so two seconds are measured.
  static constexpr int kSeconds = 3;

  void SetUp() override {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kMaxConns + 4); };
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(64 * 1024, 'e');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    int listening = -1;
    server_.set_socket_options([&](int fd) { listening = fd; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The library's backlog of 5 would turn most of the connects at once
    // away, for a reconnect interval.
    ASSERT_EQ(::listen(listening, kMaxConns), 0);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // TearDown joins the serving thread after stop, so the server must be running by then for stop
    // to take effect.
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    server_.stop();
    serving_.join();
    settings::Install(saved_);
  }

  // The two directions are paced in different places: an upload goes over TCP to the sink with the
  // line's rate in the write controller, a download comes over HTTP with the rate in the plan's
  // RXBandwidth and no controller. Starting from saved_ each time keeps one case's loop setting
  // out of the next.
  std::unique_ptr<SpeedTester> NewLine(const Case& c) {
    settings::Settings s = saved_;
    s.event_loops = c.loops;
    settings::Install(s);
    const bool upload = std::string(c.direction) == "tx";
    const units::Size rate(c.blocksPerSecond * kTestBlock.bits());
    const std::string endless = "http://127.0.0.1:" + std::to_string(port_) + "/endless";
    ConnSpec conn = upload ? ConnTo(sink_.address()) : ConnTo(endless, "");
    (upload ? conn.TXBandwidth : conn.RXBandwidth) = units::Size(c.cap * kTestBlock.bits());
    Spec spec = LoopbackSpec(std::vector<ConnSpec>(c.conns, conn));
    if (!upload) spec.RXBandwidth = rate;
    std::shared_ptr<Protocol> proto = upload ? std::shared_ptr<Protocol>(std::make_shared<tcp::TCPProtocol>())
                                             : std::make_shared<http::HTTPProtocol>();
    auto tester = NewSpeedTester(stop_, proto, upload ? SlowController(c.blocksPerSecond) : nullptr,
                                 static_cast<int>(c.conns), common::Logger(), Mode::kRemoteUrl, spec);
    EXPECT_TRUE(tester.ok()) << tester.message();
    return tester.ok() ? std::move(*tester) : nullptr;
  }

  // Each connection's blocks moved in each second of the test, by ID.
  static std::map<std::string, std::vector<int64_t>> PerSecond(SpeedTester& tester, bool upload) {
    std::map<std::string, std::vector<int64_t>> rows;
    std::map<std::string, int64_t> last;
    const auto start = std::chrono::steady_clock::now();
    tester.Run();
    for (int second = 1; second <= kSeconds; ++second) {
      // Each wake-up is computed from the common start, so the time spent reading stats does not
      // add up and stretch the later seconds.
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      for (const SpeedStat& stat : tester.Stats()) {
        const int64_t blocks = upload ? stat.SendCount : stat.RecvCount;
        // The stats are running totals, so the previous total is subtracted; last starts at 0 for
        // a new ID. Totals of 20, 33 and 46 become 20, 13 and 13.
        rows[stat.ID].push_back(blocks - last[stat.ID]);
        last[stat.ID] = blocks;
      }
    }
    tester.Stop();
    return rows;
  }

  static constexpr size_t kMaxConns = 51;
  settings::Settings saved_ = settings::Current();
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  SinkNode sink_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// A connection's own cap (a node's limited bandwidth) is reached on a line
// that allows more: the line's tokens are never booked for slots the
// connection has not got.
TEST_F(LineTurnsTest, AConnectionReachesItsOwnCap) {
  const std::vector<Case> cases = {
      {"tx", 1000, 2, 1, 100}, {"tx", 1000, 2, 0, 100}, {"tx", 78, 2, 0, 7},
      {"rx", 1000, 2, 1, 100}, {"rx", 1000, 2, 0, 100},
  };
  for (const Case& c : cases) {
    const std::string input = std::string(c.direction) + " " + std::to_string(c.blocksPerSecond) + " blocks/s, " +
                              std::to_string(c.conns) + " connections capped at " + std::to_string(c.cap) +
                              "/s, event_loops " + std::to_string(c.loops);
    const auto tester = NewLine(c);
    ASSERT_NE(tester, nullptr) << "input: " << input;
    const auto rows = PerSecond(*tester, std::string(c.direction) == "tx");
    // A cap of 100 over two seconds wants 200 blocks, give or take 10. For a cap of 7 it is 14,
    // where five percent would be 0.7 of a block, so one whole block is allowed instead.
    const double want = static_cast<double>(c.cap * (kSeconds - 1));
    for (const auto& [id, seconds] : rows) {
      // After the first second, which holds the connect and the pacer's slack.
      const auto settled = std::accumulate(seconds.begin() + 1, seconds.end(), int64_t{0});
      EXPECT_NEAR(static_cast<double>(settled), want, std::max(0.05 * want, 1.0))
          << "input: " << input << ", connection " << id;
    }
  }
}

// Under ThreadSanitizer the loops run several times slower: a line of
// 1 Gb/s then measures the machine's CPU rather than the turns, so that
// build leaves those rows to the plain one and keeps the others.
#ifdef __SANITIZE_THREAD__
constexpr int64_t kMostBlocksPerSecond = 1000;
#else
// With the largest possible value no case is skipped. The lower bound of 1000 drops the rows of
// 7812 blocks a second and keeps those of 78.
constexpr int64_t kMostBlocksPerSecond = std::numeric_limits<int64_t>::max();
#endif

TEST_F(LineTurnsTest, EveryConnectionGetsItsShareOfTheLine) {
  const std::vector<Case> cases = {
      {"tx", 78, 6, 1},  {"tx", 78, 6, 0},  // 20 Mb/s of 32000-byte blocks, the default connections
      {"tx", 7812, kMaxConns, 1}, {"tx", 7812, kMaxConns, 0},
      {"rx", 78, 6, 1},  {"rx", 78, 6, 0},  {"rx", 7812, kMaxConns, 1}, {"rx", 7812, kMaxConns, 0},
  };
  for (const Case& c : cases) {
    if (c.blocksPerSecond > kMostBlocksPerSecond) continue;
    const std::string input = std::string(c.direction) + " " + std::to_string(c.blocksPerSecond) + " blocks/s, " +
                              std::to_string(c.conns) + " connections, event_loops " + std::to_string(c.loops);
    const auto tester = NewLine(c);
    ASSERT_NE(tester, nullptr) << "input: " << input;
    const auto rows = PerSecond(*tester, std::string(c.direction) == "tx");
    // Rows are keyed by ID, so this also proves that the identical connections were not merged
    // under one.
    ASSERT_EQ(rows.size(), c.conns) << "input: " << input;
    // After the first second, which holds the connects and the line's
    // banked burst that the first connection takes.
    const auto settled = [](const std::vector<int64_t>& seconds) {
      return std::accumulate(seconds.begin() + 1, seconds.end(), int64_t{0});
    };
    int64_t line = 0;
    for (const auto& [id, seconds] : rows) line += settled(seconds);
    const double want = static_cast<double>(c.blocksPerSecond * (kSeconds - 1));
    EXPECT_NEAR(static_cast<double>(line), want, 0.05 * want) << "input: " << input;
    // The share is taken from what the line really moved, not from its nominal rate. At 78 blocks
    // a second and 6 connections, two seconds give about 156 blocks, so 26 each, with 2.6 either
    // way allowed.
    const double mean = static_cast<double>(line) / static_cast<double>(c.conns);
    for (const auto& [id, seconds] : rows) {
      EXPECT_NEAR(static_cast<double>(settled(seconds)), mean, 0.1 * mean)
          << "input: " << input << ", connection " << id;
      // Totals could hide a connection that stalls for a second and then catches up, so each later
      // second must show some progress. Index 1 is the second one, hence s + 1 in the message.
      for (size_t s = 1; s < seconds.size(); ++s) {
        EXPECT_GT(seconds[s], 0) << "input: " << input << ", connection " << id << ", second " << s + 1;
      }
    }
  }
}

}  // namespace
}  // namespace speedtest
