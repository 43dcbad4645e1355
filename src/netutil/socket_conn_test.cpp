/*
 * Tests SocketConn and Listener on real sockets of the local host. The tests of blocking calls
 * share one pattern: start the call on a BlockingCall thread, wait until the kernel shows that
 * thread asleep, close from the test's thread, then wait for Done and check the error. The worker
 * writes its result into locals of the test, which may be read only once Done is true.
 */
#include "netutil/socket_conn.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/dial.h"
#include "netutil/listener.h"
#include "testing_util/socket_pair.h"
#include "testing_util/wait.h"

namespace netutil {
namespace {

using std::chrono_literals::operator""s;

// Runs `call` on a thread of its own, so that a test can see it block in
// the kernel before unblocking it from another thread.
class BlockingCall {
 public:
  explicit BlockingCall(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          // The kernel's thread id, since that is the name of the thread's directory under /proc.
          tid_ = gettid();
          call();
          // Stored after the call, so a reader that sees true also sees the results the call
          // wrote.
          done_ = true;
        }) {}
  // Waits for the call to end, so whatever it captures must be declared before the BlockingCall. A
  // call that nothing unblocks would hang the test here.
  ~BlockingCall() { thread_.join(); }

  // True while the thread sleeps in a system call.
  bool Sleeping() const {
    // Still 0 until the new thread has stored its id.
    if (tid_ == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_) + "/stat");
    const std::string line(std::istreambuf_iterator<char>(stat), {});
    // The thread's name stands in parentheses and may hold a ')' itself, so the last one is taken;
    // the state letter follows it, as in "(name) S 1". If the file is gone, the line is empty and
    // the answer is false.
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end, 4, ") S ") == 0;
  }
  bool Done() const { return done_; }

 private:
  std::atomic<pid_t> tid_ = 0;
  std::atomic<bool> done_ = false;
  // Declared last, so that tid_ and done_ are initialised before the thread starts to write them.
  std::thread thread_;
};

// Both ends of one loopback TCP connection.
class SocketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testing_util::NewLoopbackPair();
    ASSERT_TRUE(pair.ok()) << pair.message();
    client_ = std::move(pair->served);
    server_ = std::move(pair->peer);
  }

  std::unique_ptr<SocketConn> client_;
  std::unique_ptr<SocketConn> server_;
};

TEST_F(SocketConnTest, AddressesMatchAcrossTheConnection) {
  EXPECT_EQ(client_->LocalAddr(), server_->RemoteAddr());
  EXPECT_EQ(client_->RemoteAddr(), server_->LocalAddr());
  // Only the start is compared, as the port differs from run to run.
  EXPECT_EQ(client_->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << client_->RemoteAddr();
}

TEST_F(SocketConnTest, ReadFullTellsTheEndsOfTheStreamApart) {
  struct Case {
    std::string sent;  // then the peer closes
    size_t want_count;
    std::string want_error;
  };
  // Read into 8 bytes: nothing sent gives "EOF", 3 bytes give "unexpected EOF", and 8 fill the
  // buffer, so the end of the stream is not reached.
  const std::vector<Case> cases = {
      {"", 0, "EOF"},
      {"abc", 3, "unexpected EOF"},
      {"abcdefgh", 8, ""},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh connection for each case
    ASSERT_TRUE(server_->Write(c.sent.data(), c.sent.size()).status.ok());
    // Destroying the connection closes its descriptor, which ends the stream after the bytes
    // already sent.
    server_.reset();
    char buf[8];
    const IoResult got = ReadFull(*client_, buf, sizeof(buf));
    EXPECT_EQ(got.count, c.want_count) << "input: " << c.sent;
    EXPECT_EQ(got.status.message(), c.want_error) << "input: " << c.sent;
    EXPECT_EQ(IsEof(got.status), c.want_error == "EOF") << "input: " << c.sent;
    EXPECT_EQ(std::string(buf, got.count), c.sent) << "input: " << c.sent;
  }
}

TEST_F(SocketConnTest, WritevSendsAllVectorsInOrder) {
  // Far more than the socket buffers hold, so the kernel takes it in parts.
  std::vector<char> big(8 << 20);
  // The counter is cut to a char on each store, so the pattern repeats every 256 bytes and most
  // lost or swapped parts would show.
  std::iota(big.begin(), big.end(), 0);
  const std::string head = "head", tail = "tail";
  const iovec vectors[] = {{const_cast<char*>(head.data()), head.size()},
                           {nullptr, 0},
                           {big.data(), big.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
  IoResult written;
  // On a thread of its own, since Writev cannot finish before the reader below drains the socket.
  std::thread writer([&] { written = client_->Writev(vectors, 4); });
  std::vector<char> got(head.size() + big.size() + tail.size());
  const IoResult read = ReadFull(*server_, got.data(), got.size());
  // `written` belongs to the writer until the join.
  writer.join();
  ASSERT_TRUE(read.status.ok()) << read.status.message();
  ASSERT_TRUE(written.status.ok()) << written.status.message();
  EXPECT_EQ(written.count, got.size());
  EXPECT_EQ(std::string(got.data(), head.size()), head);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + static_cast<long>(head.size())));
  EXPECT_EQ(std::string(got.end() - static_cast<long>(tail.size()), got.end()), tail);
}

TEST_F(SocketConnTest, CloseUnblocksABlockedRead) {
  IoResult got;
  char buf[16];
  BlockingCall reader([&] { got = client_->Read(buf, sizeof(buf)); });
  // Closing earlier could let Read fail on its entry check without ever blocking in recv.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return reader.Sleeping(); }));
  ASSERT_TRUE(client_->Close().ok());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return reader.Done(); }, 5s));
  EXPECT_EQ(got.status.message(), ClosedError().message());
}

TEST_F(SocketConnTest, CloseUnblocksAWriteOnAFullBuffer) {
  // The peer never reads, so this write fills both socket buffers and blocks.
  std::vector<char> block(64 << 20);
  IoResult got;
  BlockingCall writer([&] { got = client_->Write(block.data(), block.size()); });
  EXPECT_TRUE(testing_util::WaitUntil([&] { return writer.Sleeping(); }));
  ASSERT_TRUE(client_->Close().ok());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return writer.Done(); }, 5s));
  EXPECT_EQ(got.status.message(), ClosedError().message());
  // The count covers what the kernel took before the close, so it lies between nothing and the
  // whole block.
  EXPECT_GT(got.count, 0u);
  EXPECT_LT(got.count, block.size());
}

// On a datagram socket a recv that returns 0 normally means an empty datagram; Read must check for
// the close before it gives the count that meaning.
TEST(DatagramConnTest, CloseUnblocksABlockedRead) {
  // Nothing is sent, so nothing ever arrives on this connected socket.
  auto conn = Dial(Transport::kUdp, "127.0.0.1:9", {});
  ASSERT_TRUE(conn.ok()) << conn.message();
  IoResult got;
  char buf[16];
  BlockingCall reader([&] { got = (*conn)->Read(buf, sizeof(buf)); });
  EXPECT_TRUE(testing_util::WaitUntil([&] { return reader.Sleeping(); }));
  ASSERT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return reader.Done(); }, 5s));
  EXPECT_EQ(got.status.message(), ClosedError().message());
}

TEST_F(SocketConnTest, CallsAfterCloseFail) {
  ASSERT_TRUE(client_->Close().ok());
  char buf[4] = {};
  EXPECT_EQ(client_->Read(buf, sizeof(buf)).status.message(), ClosedError().message());
  EXPECT_EQ(client_->Write(buf, sizeof(buf)).status.message(), ClosedError().message());
  EXPECT_EQ(client_->Close().message(), ClosedError().message());
  // The peer sees the end of the stream.
  EXPECT_TRUE(IsEof(server_->Read(buf, sizeof(buf)).status));
}

TEST_F(SocketConnTest, WritingToAGonePeerFailsWithoutASignal) {
  // Closes the peer's descriptor while the client still believes it is connected.
  server_.reset();
  std::vector<char> block(64 << 10);
  IoResult got;
  // The first writes may still be accepted; the peer's reset fails a later one.
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    got = client_->Write(block.data(), block.size());
    return !got.status.ok();
  }));
  // The "write: " prefix shows that send itself failed, as ClosedError has none. Reaching this
  // line also shows that no SIGPIPE ended the process.
  EXPECT_EQ(got.status.message().rfind("write: ", 0), 0u) << got.status.message();
}

// The same pattern for a listening socket: Accept must return with the same error text as a closed
// connection.
TEST(ListenerTest, CloseUnblocksAccept) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::string error;
  BlockingCall acceptor([&] { error = (*listener)->Accept().message(); });
  EXPECT_TRUE(testing_util::WaitUntil([&] { return acceptor.Sleeping(); }));
  ASSERT_TRUE((*listener)->Close().ok());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return acceptor.Done(); }, 5s));
  EXPECT_EQ(error, ClosedError().message());
}

}  // namespace
}  // namespace netutil
