/*
 * Tests dialers at two levels. The first group runs the set-up step on a raw socket and reads the
 * options back from the kernel, with no connection made. The fixture then drives real curl
 * transfers against a loopback HTTP server, which shows that the settings reach the socket curl
 * opens and that set-up failures come back as readable errors. The tests rely on the loopback
 * device being called "lo".
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/bind_dialer.h"
#include "dialer/dialer.h"
#include "testing_util/wait.h"

namespace dialer {
namespace {

// Gives -1 when the option cannot be read, a value none of the tests expects, so a failed read
// fails the comparison.
int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, level, option, &value, &len) != 0) return -1;
  return value;
}

// An empty result means that no device is bound; a failed read gives "error", so the two cannot be
// confused.
std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof(name);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "error";
  return name;
}

// A fresh TCP socket, closed when the test case ends.
class RawSocket {
 public:
  RawSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}
  ~RawSocket() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Empty when the dialer has no local address, which lets a table case state "not bound" as "".
std::string localIP(const Dialer& dialer) { return dialer.local_addr ? dialer.local_addr->String() : ""; }

TEST(NewDispatchBindDialer, SetsUpEachSocketForTheLine) {
  struct Case {
    std::string ip, nic;
    std::string local, device;
  };
  // The mapped address must come out as plain 127.0.0.3. "::1" must leave the local address empty
  // and name the device instead, found through the interface list.
  const std::vector<Case> cases = {
      {"", "lo", "", "lo"},
      {"127.0.0.2", "", "127.0.0.2", ""},
      {"::ffff:127.0.0.3", "", "127.0.0.3", ""},
      {"::1", "", "", "lo"},  // an IPv6 address picks the device that holds it
  };
  for (const Case& c : cases) {
    base::Result<Dialer> dialer = NewDispatchBindDialer(c.ip, c.nic);
    ASSERT_TRUE(dialer.ok()) << "input: " << c.ip << " " << c.nic << ": " << dialer.message();
    EXPECT_EQ(localIP(*dialer), c.local) << "input: " << c.ip;
    EXPECT_EQ(dialer->connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(dialer->keep_alive, std::chrono::seconds(30));
    RawSocket socket;
    // Calls the set-up step directly, not Prepare, so the local address is never bound here and
    // the IPv4 raw socket serves all the cases.
    ASSERT_TRUE(dialer->setup(socket.fd()).ok()) << "input: " << c.ip;
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEADDR), 1) << "input: " << c.ip;
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEPORT), 1) << "input: " << c.ip;
    EXPECT_EQ(boundDevice(socket.fd()), c.device) << "input: " << c.ip;
  }
}

TEST(NewDispatchBindDialer, RejectsBadAddresses) {
  struct Case {
    std::string ip, error;
  };
  // The first two fail to parse. The third is a valid address in the documentation range that no
  // interface is expected to hold, and its error shows the shortened spelling.
  const std::vector<Case> cases = {
      {"300.1.1.1", "invalid ip addr: 300.1.1.1"},
      {"eth0", "invalid ip addr: eth0"},
      {"2001:db8:0::99", "IP address 2001:db8::99 not found on any interface"},
  };
  for (const Case& c : cases) {
    base::Result<Dialer> dialer = NewDispatchBindDialer(c.ip, "");
    ASSERT_FALSE(dialer.ok()) << "input: " << c.ip;
    EXPECT_EQ(dialer.message(), c.error) << "input: " << c.ip;
  }
}

TEST(GetIPV6NetworkInterface, FindsTheInterfaceWhoseNetworkHoldsTheAddress) {
  const std::vector<std::string> on_loopback = {"::1", "127.0.0.1", "127.9.9.9"};
  for (const std::string& ip : on_loopback) {
    base::Result<std::string> nic = getIPV6NetworkInterface(ip);
    ASSERT_TRUE(nic.ok()) << "input: " << ip << ": " << nic.message();
    EXPECT_EQ(*nic, "lo") << "input: " << ip;
  }
}

TEST(GetDialer, MissingDeviceFailsTheSocket) {
  RawSocket socket;
  // Making the set-up step succeeds for any name; the device is looked up when the step runs on a
  // socket.
  const base::Status status = getDialer("nosuchdev0")(socket.fd());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "setsockopt SO_BINDTODEVICE nosuchdev0: No such device");
}

TEST(NewUrlBindDialer, BindsAnyFamilyAndOnlyTheDevice) {
  struct Case {
    std::string ip, nic;
    std::string local, device;
  };
  // Unlike the dispatch dialer, this one keeps "::1" as the local address and does not derive a
  // device from it.
  const std::vector<Case> cases = {
      {"127.0.0.2", "lo", "127.0.0.2", "lo"},
      {"::1", "", "::1", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<Dialer> dialer = NewUrlBindDialer(c.ip, c.nic);
    ASSERT_TRUE(dialer.ok()) << "input: " << c.ip << ": " << dialer.message();
    EXPECT_EQ(localIP(*dialer), c.local) << "input: " << c.ip;
    EXPECT_EQ(dialer->connect_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(dialer->keep_alive.has_value());
    // Without a device there must be no set-up step at all, so the socket checks below are skipped
    // for those cases.
    ASSERT_EQ(bool(dialer->setup), !c.nic.empty()) << "input: " << c.ip;
    if (!dialer->setup) continue;
    RawSocket socket;
    ASSERT_TRUE(dialer->setup(socket.fd()).ok()) << "input: " << c.ip;
    // The reuse flags belong to the dispatch dialer; here the option must still have its default
    // of 0.
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEADDR), 0) << "input: " << c.ip;
    EXPECT_EQ(boundDevice(socket.fd()), c.device) << "input: " << c.ip;
  }
}

TEST(SetDialerBind, AddressMustSuitTheFamily) {
  struct Case {
    std::string ip, ipProto;
  };
  // The first two are valid addresses of the wrong family. The others are spellings that older
  // parsers or a resolver would accept, such as the short "127.1" and the octal "0177.0.0.1", and
  // must be refused as literals.
  const std::vector<Case> cases = {{"127.0.0.1", "ipv6"}, {"::1", "ipv4"}, {"1.2.3", ""}, {"localhost", ""},
                                   {"127.1", ""},     {"0177.0.0.1", "ipv4"}, {"0x7f.0.0.1", ""}};
  for (const Case& c : cases) {
    Dialer dialer;
    const base::Status status = setDialerBind(dialer, c.ip, "", c.ipProto);
    ASSERT_FALSE(status.ok()) << "input: " << c.ip << " " << c.ipProto;
    // Compares just the start of the message, since the reason after "err: " comes from the
    // address parser.
    EXPECT_EQ(status.message().rfind("laddr " + c.ip + " is invaild, err: ", 0), 0u)
        << "input: " << c.ip << " " << c.ipProto << ": " << status.message();
    // A refused address must not leave the dialer half changed.
    EXPECT_FALSE(dialer.local_addr.has_value());
  }
  Dialer dialer;
  ASSERT_TRUE(setDialerBind(dialer, "::1", "", "ipv6").ok());
  EXPECT_EQ(localIP(dialer), "::1");
}

// Requests through a dialer to a loopback server that notes who called.
class DialerOnCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One second, so that an idle kept-open connection does not hold up the server's shutdown for
    // long.
    server_.set_keep_alive_timeout(1);
    server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      // Handlers run on the server's own threads while the test reads the list, hence the lock
      // here and in callers().
      std::lock_guard<std::mutex> lock(mutex_);
      callers_.push_back(request.remote_addr);
      response.set_content("hello", "text/plain");
    });
    // The system picks a free port, so parallel runs do not collide; it is known before the server
    // thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() and the requests need a running server, so the test waits until the thread has
    // entered its loop.
    ASSERT_TRUE(testing_util::WaitUntil([this] { return server_.is_running(); }));
  }

  void TearDown() override {
    // Ends the listening loop; the join after it would otherwise wait for ever.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::vector<std::string> callers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callers_;
  }

  // A GET of url() through `dialer`; with `connect_only`, `socket_check` sees
  // the connected socket instead.
  base::Status get(const Dialer& dialer, const std::function<void(int fd)>& socket_check = nullptr) {
    CURL* easy = curl_easy_init();
    // Lives in this frame, so it is still readable after the handle is cleaned up and
    // TransferError needs its text.
    char detail[CURL_ERROR_SIZE] = {};
    EXPECT_TRUE(dialer.Apply(easy).ok());
    curl_easy_setopt(easy, CURLOPT_URL, url().c_str());
    // An empty string turns off proxies, including those from environment variables, which would
    // hide the caller's address from the server.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    // curl_easy_setopt is variadic, so the lambda must first be converted to a function pointer.
    // Returning the full byte count tells curl that the data was taken.
    const curl_write_callback discard = [](char*, size_t size, size_t count, void*) { return size * count; };
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    // curl stops after connecting and sends no request, so the server records no caller in this
    // mode.
    if (socket_check) curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_OK && socket_check) {
      curl_socket_t fd = CURL_SOCKET_BAD;
      // The socket belongs to the handle and is valid until the cleanup below, so the check has to
      // run before it.
      curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd);
      socket_check(fd);
    }
    curl_easy_cleanup(easy);
    return code == CURLE_OK ? base::Status() : TransferError(code, detail);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> callers_;
};

TEST_F(DialerOnCurlTest, ServerSeesTheLocalAddress) {
  base::Result<Dialer> dialer = NewUrlBindDialer("127.0.0.2", "");
  ASSERT_TRUE(dialer.ok()) << dialer.message();
  const base::Status status = get(*dialer);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(callers(), std::vector<std::string>{"127.0.0.2"});
}

TEST_F(DialerOnCurlTest, EveryOptionReachesTheConnectedSocket) {
  base::Result<Dialer> dialer = NewDispatchBindDialer("127.0.0.3", "lo");
  ASSERT_TRUE(dialer.ok()) << dialer.message();
  // Guards against a pass in which the callback, and with it all its expectations, never ran.
  bool checked = false;
  const base::Status status = get(*dialer, [&checked](int fd) {
    checked = true;
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(boundDevice(fd), "lo");
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x7f000003u);
  });
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(checked);
}

TEST_F(DialerOnCurlTest, MissingDeviceFailsTheRequestWithTheSystemError) {
  base::Result<Dialer> dialer = NewUrlBindDialer("", "nosuchdev0");
  ASSERT_TRUE(dialer.ok()) << dialer.message();
  const base::Status status = get(*dialer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "setsockopt SO_BINDTODEVICE nosuchdev0: No such device");
  // The set-up failed before the connect, so no request may have reached the server.
  EXPECT_TRUE(callers().empty());
}

TEST_F(DialerOnCurlTest, LocalAddressOfTheWrongFamilyFailsTheRequest) {
  base::Result<Dialer> dialer = NewUrlBindDialer("::1", "");
  ASSERT_TRUE(dialer.ok()) << dialer.message();
  const base::Status status = get(*dialer);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("bind ::1: ", 0), 0u) << status.message();
}

}  // namespace
}  // namespace dialer
