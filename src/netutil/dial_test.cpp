#include "netutil/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/host_port.h"

namespace netutil {
namespace {

// A loopback listener whose accept queue holds a single connection and
// that never accepts: once the queue is full the kernel drops further
// connection requests, so their connects hang.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 0) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
  }
  ~FullListener() { close(fd_); }
  std::string addr() const { return LocalAddrOf(fd_); }

 private:
  int fd_ = -1;
};

TEST(DialTest, ConnectTimesOut) {
  FullListener listener;
  DialOptions options;
  options.timeout = std::chrono::milliseconds(300);
  std::vector<std::unique_ptr<SocketConn>> queued;
  std::string error;
  // The first connects fill the queue; a later one must time out.
  for (int i = 0; i < 8 && error.empty(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto conn = Dial(Transport::kTcp, listener.addr(), options);
    if (conn.ok()) {
      queued.push_back(std::move(conn).value());
      continue;
    }
    error = conn.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the time-out was not used";
  }
  EXPECT_EQ(error, "dial tcp " + listener.addr() + ": i/o timeout");
}

TEST(DialTest, RemoteErrors) {
  struct Case {
    std::string remote;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "dial udp4 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:notaport", "dial udp4 127.0.0.1:notaport: lookup 127.0.0.1: Servname not supported for ai_socktype"},
      {"[::1]:53", "dial udp4 [::1]:53: lookup ::1: Address family for hostname not supported"},
  };
  DialOptions options;
  options.ipp = kIPv4;
  for (const Case& c : cases) {
    EXPECT_EQ(Dial(Transport::kUdp, c.remote, options).status().message(), c.want_error) << "input: " << c.remote;
  }
}

}  // namespace
}  // namespace netutil
