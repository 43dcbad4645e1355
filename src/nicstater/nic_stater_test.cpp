/*
 * Checks the parser on small fixture files, then the sampler on a fixture file and a fake clock,
 * and last the real-clock factory, once without the file and once against the machine's own
 * loopback counters. The sampler tests share one pattern: write a table, create the sampler,
 * advance the clock, write a new table, call Stat and compare the two views. Expected values are
 * exact except in the loopback test, where other traffic may add to the counters.
 */
#include "nicstater/nic_stater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing_util/fake_clock.h"
#include "testing_util/proc_net_dev.h"
#include "testing_util/fake_host.h"

namespace nicstater {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::pair<int64_t, int64_t>;  // (sent, received)
using Rate = std::pair<double, double>;

// The path as the sampler names it; FakeHost::Path gives the place where the fixture's copy is
// opened.
constexpr char kDev[] = "/proc/net/dev";
using testing_util::ProcNetDevLine;
constexpr const char* kHeader = testing_util::kProcNetDevHeader;

// Compares interface names only, which is enough to tell kept lines from skipped ones. The counter
// values have their own test below.
TEST(StatNicsTest, ParsesLines) {
  struct Case {
    std::string name;
    std::string body;  // what follows the two header lines
    std::vector<std::string> want_nics;
  };
  // The two long counters are 2^64, which no longer fits in uint64_t, and 2^64 - 1, which just
  // does. The x stands in the transmit half, so that case also shows that a good receive half does
  // not save a line. A last line without a line feed is kept, though a header line like that is
  // refused.
  const std::vector<Case> cases = {
      {"no interface", "", {}},
      {"kernel layout", ProcNetDevLine("lo", 1, 2) + ProcNetDevLine("eth0", 3, 4), {"lo", "eth0"}},
      {"name without colon", "eth1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {"eth1"}},
      {"last line without line feed", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", {"eth0"}},
      {"extra fields ignored", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", {"eth0"}},
      {"blank and short lines skipped", "\n   \neth0: 1 2 3\n" + ProcNetDevLine("eth1", 1, 2), {"eth1"}},
      {"name glued to counter skipped", "eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {}},
      {"non-numeric counter skipped", "eth0: 1 2 3 4 5 6 7 8 9 x 11 12 13 14 15 16\n" + ProcNetDevLine("eth1", 1, 2),
       {"eth1"}},
      {"negative counter skipped", "eth0: -1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {}},
      {"signed counter skipped", "eth0: +1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {}},
      {"overflowing counter skipped", "eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {}},
      {"largest counter kept", "eth0: 18446744073709551615 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", {"eth0"}},
  };
  for (const Case& c : cases) {
    testing_util::FakeHost host({{kDev, kHeader + c.body}});
    const auto sample = statNics(host.Path(kDev));
    // Ends the test here on failure, since the loop below dereferences the result.
    ASSERT_TRUE(sample.ok()) << "input: " << c.name << ": " << sample.message();
    std::vector<std::string> nics;
    for (const networkStat& s : *sample) nics.push_back(s.Interface);
    EXPECT_EQ(nics, c.want_nics) << "input: " << c.name;
  }
}

// Within each direction the eight numbers all differ, so two swapped fields would show. The lists
// name Errs before Drop, as the columns do and unlike the struct.
TEST(StatNicsTest, StoresCountersByPosition) {
  testing_util::FakeHost host(
      {{kDev, std::string(kHeader) + "eth0: 100 2 3 4 5 6 7 8 200 3 11 12 13 14 15 16\n"}});
  const auto sample = statNics(host.Path(kDev));
  ASSERT_TRUE(sample.ok()) << sample.message();
  ASSERT_EQ(sample->size(), 1u);
  const networkStat& s = sample->front();
  EXPECT_EQ(s.Interface, "eth0");
  const networkInfo& rx = s.Received;
  EXPECT_EQ(std::vector<uint64_t>({rx.Bytes, rx.Packets, rx.Errs, rx.Drop, rx.Fifo, rx.Frame, rx.Compressed,
                                   rx.Multicast}),
            std::vector<uint64_t>({100, 2, 3, 4, 5, 6, 7, 8}));
  const networkInfo& tx = s.Transmit;
  EXPECT_EQ(std::vector<uint64_t>({tx.Bytes, tx.Packets, tx.Errs, tx.Drop, tx.Fifo, tx.Frame, tx.Compressed,
                                   tx.Multicast}),
            std::vector<uint64_t>({200, 3, 11, 12, 13, 14, 15, 16}));
}

// The inputs fail at different points: no first line, no second line, and a second line cut off
// before its line feed. Each file does open, so the message has to start with read, not open.
TEST(StatNicsTest, RejectsFilesWithoutHeaders) {
  const std::vector<std::string> contents = {"", "Inter-|\n", "Inter-|\n face |"};
  for (const std::string& content : contents) {
    testing_util::FakeHost host({{kDev, content}});
    const auto sample = statNics(host.Path(kDev));
    ASSERT_FALSE(sample.ok()) << "input: [" << content << "]";
    EXPECT_NE(sample.message().find("read "), std::string::npos) << "input: [" << content << "]";
  }
}

// The fake host holds no files here, so the open itself fails and the message carries the system's
// error text.
TEST(StatNicsTest, MissingFile) {
  testing_util::FakeHost host;
  const auto sample = statNics(host.Path(kDev));
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.message(), "open " + host.Path(kDev) + ": No such file or directory");
}

// A sampler over a fixture file, dated on a clock the test moves.
class NicStaterTest : public testing::Test {
 protected:
  // Starts with a table of headers alone, so a sampler can be created before a test writes any
  // interface.
  void SetUp() override {
    Write("");
    // Half a second past a whole second, so sub-second steps may cross one.
    clock_.SetWall(std::chrono::sys_seconds(seconds(1700000000)) + milliseconds(500));
  }

  // Puts the header lines before the body, so what it writes can be sampled. Tests that need an
  // unreadable table go to host_.Write directly.
  void Write(const std::string& body) { host_.Write(kDev, kHeader + body); }

  // Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
  // returns one.
  std::unique_ptr<NicStater> Create() {
    auto stater = NicStater::New(clock_);
    EXPECT_TRUE(stater.ok()) << stater.message();
    return stater.ok() ? std::move(stater).value() : nullptr;
  }

  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }

  testing_util::FakeHost host_;
  // A sampler keeps a reference to this clock. Those made in the test bodies are locals and go
  // before the fixture does.
  testing_util::FakeClock clock_;
};

// The interface is in neither sample, so both lookups give zeros. Time is still counted: the
// interval is 1 although there are no bytes.
TEST_F(NicStaterTest, EmptySampleGivesZeros) {
  auto stater = Create();
  Advance(seconds(1));
  stater->Stat();
  for (bool base : {true, false}) {
    EXPECT_EQ(stater->GetNicByte(base, "eth0"), Bytes(0, 0)) << "input: base " << base;
    EXPECT_EQ(stater->GetNicRate(base, "eth0"), Rate(0, 0)) << "input: base " << base;
    EXPECT_EQ(stater->GetNicInterval(base), 1) << "input: base " << base;
  }
}

// All three samples are the same one, so 5000 and 7000 cancel out. The rate must be 0 and not the
// NaN of 0 / 0.
TEST_F(NicStaterTest, FreshSamplerReadsZero) {
  Write(ProcNetDevLine("eth0", 5000, 7000));
  auto stater = Create();
  for (bool base : {true, false}) {
    EXPECT_EQ(stater->GetNicByte(base, "eth0"), Bytes(0, 0)) << "input: base " << base;
    EXPECT_EQ(stater->GetNicRate(base, "eth0"), Rate(0, 0)) << "input: base " << base;
    EXPECT_EQ(stater->GetNicInterval(base), 0) << "input: base " << base;
    EXPECT_EQ(stater->GetNicDuration(base), seconds(0)) << "input: base " << base;
  }
}

TEST_F(NicStaterTest, BothViews) {
  // ProcNetDevLine takes the received count first and the sent count second, the reverse of the
  // (sent, received) pairs compared below.
  Write(ProcNetDevLine("eth0", 5000, 7000));
  auto stater = Create();
  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 5500, 1007000));
  stater->Stat();
  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 6000, 2007000));
  stater->Stat();

  // The interval view sees the second step alone: 2007000 - 1007000 = 1000000 bytes sent in 1 s,
  // or 8000000 bits per second. The view since the start has twice the bytes over twice the time,
  // hence the same rate.
  EXPECT_EQ(stater->GetNicByte(false, "eth0"), Bytes(1000000, 500));
  EXPECT_EQ(stater->GetNicRate(false, "eth0"), Rate(8000000, 4000));
  EXPECT_EQ(stater->GetNicInterval(false), 1);
  EXPECT_EQ(stater->GetNicByte(true, "eth0"), Bytes(2000000, 1000));
  EXPECT_EQ(stater->GetNicRate(true, "eth0"), Rate(8000000, 4000));
  EXPECT_EQ(stater->GetNicInterval(true), 2);
  EXPECT_EQ(stater->GetNicDuration(true), seconds(2));
}

TEST_F(NicStaterTest, IntervalCountsWholeSecondStampsTheRateTheTimePassed) {
  struct Case {
    std::chrono::nanoseconds step;
    std::chrono::nanoseconds wall_step;  // the host's time set meanwhile
    int64_t want_interval;
  };
  // The clock starts at x.5 s. A step of the wall time alone moves only the
  // interval: the time that passed is the monotonic time.
  const std::vector<Case> cases = {
      {milliseconds(400), seconds(0), 0},
      {milliseconds(600), seconds(0), 1},
      {milliseconds(1400), seconds(0), 1},
      {milliseconds(1600), seconds(0), 2},
      {seconds(2), seconds(3600), 3602},
      {seconds(2), -seconds(1), 1},
      {seconds(2), -seconds(3600), 0},
  };
  // The clock runs on from case to case, so each one starts at the fraction the last one left, and
  // reordering them can change the wanted intervals. The first goes from .5 to .9 and crosses no
  // second; the second goes from .9 to 1.5 and crosses one.
  for (const Case& c : cases) {
    const std::string input = std::to_string(c.step.count()) + "ns, wall " + std::to_string(c.wall_step.count()) + "ns";
    Write(ProcNetDevLine("eth0", 0, 0));
    auto stater = Create();
    Advance(c.step);
    // Moves the wall reading alone. For the last case the wall difference is 2 - 3600 s, which is
    // negative and so reads 0, while the duration stays 2 s.
    clock_.StepWall(c.wall_step);
    Write(ProcNetDevLine("eth0", 0, 1000));
    stater->Stat();
    EXPECT_EQ(stater->GetNicInterval(true), c.want_interval) << "input: " << input;
    EXPECT_EQ(stater->GetNicDuration(true), c.step) << "input: " << input;
    // The rate divides by the time that passed, not by the whole seconds.
    const double want_rate = 8000.0 / std::chrono::duration<double>(c.step).count();
    // 1000 bytes are 8000 bits, so the 400 ms case wants 20000 bits per second even though its
    // interval is 0.
    EXPECT_DOUBLE_EQ(stater->GetNicRate(true, "eth0").first, want_rate) << "input: " << input;
  }
}

// The clock is not advanced, so the monotonic span is zero, and the wall difference of -3 s is cut
// to 0.
TEST_F(NicStaterTest, ClockGoingBackReadsZero) {
  auto stater = Create();
  clock_.StepWall(-seconds(3));
  stater->Stat();
  EXPECT_EQ(stater->GetNicInterval(false), 0);
  EXPECT_EQ(stater->GetNicDuration(false), seconds(0));
}

TEST_F(NicStaterTest, InterfacesComingGoingAndCountersGoingBack) {
  Write(ProcNetDevLine("gone", 100, 100) + ProcNetDevLine("reset", 9000, 9000));
  auto stater = Create();
  Advance(seconds(1));
  Write(ProcNetDevLine("reset", 10, 20) + ProcNetDevLine("new", 300, 400));
  stater->Stat();
  struct Case {
    std::string nic;
    Bytes want;
  };
  // "gone" falls from 100 to the zeros of a missing interface and "reset" from 9000 to 20, so both
  // are cut to 0. "new" has no base and counts in full. "ne" is a prefix of "new" and shows that
  // names must match exactly.
  const std::vector<Case> cases = {
      {"gone", {0, 0}},
      {"reset", {0, 0}},
      {"new", {400, 300}},
      {"absent", {0, 0}},
      {"ne", {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stater->GetNicByte(false, c.nic), c.want) << "input: " << c.nic;
  }
}

// With two lines of one name the first is used in both samples, giving 10; taking the last would
// give 99 and adding them up 109.
TEST_F(NicStaterTest, FirstMatchingLineCounts) {
  Write(ProcNetDevLine("eth0", 0, 0) + ProcNetDevLine("eth0", 0, 0));
  auto stater = Create();
  Write(ProcNetDevLine("eth0", 0, 10) + ProcNetDevLine("eth0", 0, 99));
  stater->Stat();
  EXPECT_EQ(stater->GetNicByte(false, "eth0").first, 10);
}

TEST_F(NicStaterTest, FailedStatEmptiesTheInterval) {
  Write(ProcNetDevLine("eth0", 0, 0));
  auto stater = Create();
  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 0, 1000));
  stater->Stat();
  Advance(seconds(1));
  // Has no complete header line, so statNics refuses it and Stat returns after shifting the
  // window.
  host_.Write(kDev, "truncated");
  stater->Stat();

  EXPECT_EQ(stater->GetNicByte(false, "eth0"), Bytes(0, 0));
  EXPECT_EQ(stater->GetNicInterval(false), 0);
  // The current sample and its time stay those of the last good read.
  EXPECT_EQ(stater->GetNicByte(true, "eth0"), Bytes(1000, 0));
  EXPECT_EQ(stater->GetNicInterval(true), 1);

  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 0, 3000));
  stater->Stat();
  // The failed read left the sample from 1 s as the previous one, so this interval runs from 1 s
  // to 3 s and holds 3000 - 1000 bytes.
  EXPECT_EQ(stater->GetNicByte(false, "eth0").first, 2000);
  EXPECT_EQ(stater->GetNicInterval(false), 2);
}

TEST_F(NicStaterTest, ResetStartsOver) {
  Write(ProcNetDevLine("eth0", 0, 0));
  auto stater = Create();
  Advance(seconds(5));
  Write(ProcNetDevLine("eth0", 0, 1000));
  stater->Stat();
  Write(ProcNetDevLine("eth0", 0, 3000));
  // A wait of zero does not sleep, so the call can run on the test's own thread, with nobody
  // needed to advance the clock.
  stater->Reset(seconds(0));
  for (bool base : {true, false}) {
    EXPECT_EQ(stater->GetNicByte(base, "eth0"), Bytes(0, 0)) << "input: base " << base;
    EXPECT_EQ(stater->GetNicDuration(base), seconds(0)) << "input: base " << base;
  }
  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 0, 3500));
  stater->Stat();
  // Counted from the 3000 read by Reset. Had the starting sample stayed, this would be 3500.
  EXPECT_EQ(stater->GetNicByte(true, "eth0").first, 500);
  EXPECT_EQ(stater->GetNicInterval(true), 1);
}

TEST_F(NicStaterTest, ResetStartsFromTheSampleBeforeItsWait) {
  Write(ProcNetDevLine("eth0", 0, 1000));
  auto stater = Create();
  // Reset blocks until the fake clock moves, so it needs a thread of its own while this one
  // advances the time.
  std::thread reset([&] { stater->Reset(seconds(3)); });
  // Reset sleeps after it has read the file, so from here on its sample is sure to hold 1000.
  // Without this the write below could come first, and the result would be 0 instead of 700.
  clock_.WaitForSleepers(1);
  Write(ProcNetDevLine("eth0", 0, 1700));
  clock_.Advance(seconds(3));
  // The sampler has no lock, so Reset must be finished before Stat uses the same instance.
  reset.join();
  stater->Stat();
  EXPECT_EQ(stater->GetNicByte(true, "eth0").first, 700);
}

TEST_F(NicStaterTest, FailedResetChangesNothing) {
  Write(ProcNetDevLine("eth0", 0, 0));
  auto stater = Create();
  Advance(seconds(1));
  Write(ProcNetDevLine("eth0", 0, 1000));
  stater->Stat();
  // An empty file opens but lacks its headers, so Reset fails on reading and returns before it
  // touches a sample or a stamp.
  host_.Write(kDev, "");
  Advance(seconds(1));
  stater->Reset(seconds(0));
  EXPECT_EQ(stater->GetNicByte(true, "eth0").first, 1000);
  EXPECT_EQ(stater->GetNicByte(false, "eth0").first, 1000);
  // Still 1 although 2 s have passed, because the stamps are those of the last good Stat.
  EXPECT_EQ(stater->GetNicInterval(true), 1);
}

TEST(NewNicStaterTest, FailsWithoutTheFile) {
  // While this object exists the factory looks for the file under its root, as the path in the
  // message shows. It has to be set up before NewNicStater is called.
  testing_util::FakeHost host;
  const auto stater = NewNicStater();
  ASSERT_FALSE(stater.ok());
  EXPECT_EQ(stater.message(), "open " + host.Path(kDev) + ": No such file or directory");
}

// Sends `count` datagrams of `size` bytes to a socket of our own on loopback.
void SendOverLoopback(int count, size_t size) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The port was left 0, so bind picks a free one; this reads it back into addr, which sendto then
  // uses as the target.
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string payload(size, 'x');
  std::string buf(size, '\0');
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::sendto(tx, payload.data(), size, 0, reinterpret_cast<sockaddr*>(&addr), len),
              static_cast<ssize_t>(size));
    // Taking each datagram before sending the next keeps the receive buffer from filling up, so
    // none is dropped there.
    ASSERT_EQ(::recv(rx, buf.data(), size, 0), static_cast<ssize_t>(size));
  }
  ::close(tx);
  ::close(rx);
}

// No fake host here: this reads the machine's own table by the real clock, so it needs a loopback
// interface named lo.
TEST(NewNicStaterTest, RealLoopbackCountersGrow) {
  auto stater = NewNicStater();
  ASSERT_TRUE(stater.ok()) << stater.message();
  SendOverLoopback(100, 1000);
  (*stater)->Stat();
  const auto [sent, received] = (*stater)->GetNicByte(true, "lo");
  // 100 datagrams of 1000 bytes make 100000 bytes of payload, and loopback counts them both as
  // sent and as received. Packet headers and other traffic come on top, so this is a lower bound.
  EXPECT_GE(sent, 100000);
  EXPECT_GE(received, 100000);
}

}  // namespace
}  // namespace nicstater
