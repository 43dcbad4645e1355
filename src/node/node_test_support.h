// The speedtest-node program as a real process for tests: a fixture that
// starts it with a fake host and settings, and helpers for the clients that
// talk to it over loopback. For tests only.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/host_paths.h"
#include "netutil/dial.h"
#include "netutil/socket_conn.h"
#include "node/program.h"
#include "protocol/packet.h"
#include "settings/settings.h"
#include "testing_util/program.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"

namespace node {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<netutil::SocketConn>;

inline constexpr char kSalt[] = "00112233445566778899aabbccddeeff";
inline constexpr char kNodeSn[] = "NODE_SN01";
inline constexpr char kHostSn[] = "HOST_SN01";  // the SN file of the fixture host

// A TCP connection whose reads and writes give up after 10 s without
// progress, so that a node that stops serving fails the test instead of
// hanging it.
inline ConnPtr Connect(const std::string& address) {
  base::Result<ConnPtr> conn = netutil::Dial(netutil::Transport::kTcp, address, {});
  if (!conn.ok()) {
    ADD_FAILURE() << "dial " << address << ": " << conn.message();
    return nullptr;
  }
  const timeval tv{.tv_sec = 10, .tv_usec = 0};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) setsockopt((*conn)->fd(), SOL_SOCKET, option, &tv, sizeof(tv));
  return std::move(*conn);
}

// The bytes of a frame header.
inline std::string FrameHeader(uint16_t type, uint32_t length) {
  std::string header(protocol::kHeaderSize, '\0');
  protocol::EncodeHeader(type, length, reinterpret_cast<unsigned char*>(header.data()));
  return header;
}

inline netutil::IoResult WriteFrame(netutil::SocketConn& conn, uint16_t type, const std::string& payload) {
  return protocol::WritePacket(type, payload.data(), payload.size(), conn);
}

// True when the node closed the connection without sending a byte.
inline bool ClosedWithoutData(netutil::SocketConn& conn) {
  char byte;
  const netutil::IoResult r = conn.Read(&byte, 1);
  const std::string& why = r.status.message();
  return r.count == 0 && (netutil::IsEof(r.status) || why.find("reset") != std::string::npos);
}

// Reads for `window`; the bytes read, and whether the stream stayed up.
inline std::pair<uint64_t, bool> ReadFor(netutil::SocketConn& conn, Clock::duration window) {
  std::vector<char> buf(256 << 10);
  uint64_t bytes = 0;
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    const netutil::IoResult r = conn.Read(buf.data(), buf.size());
    bytes += r.count;
    if (!r.status.ok()) return {bytes, false};
  }
  return {bytes, true};
}

// A field of /proc/<pid>/status, such as "Threads".
inline int ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoi(line.substr(field.size() + 1));
  }
  return -1;
}

// The descriptors `pid` holds open: one per connection it serves, plus its
// listeners and files.
inline int OpenFiles(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  const auto entries = std::filesystem::directory_iterator(fds, error);
  return error ? -1 : static_cast<int>(std::distance(begin(entries), end(entries)));
}

// Bytes waiting in the receive queue of the IPv4 UDP socket bound to `port`,
// from the kernel's socket table (shared with the node's namespace).
inline long UdpQueue(const std::string& port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == std::stoi(port)) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

inline std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(RaiseOpenFileLimit().ok()); }

  NodeTest() {
    settings_path_ = dir_.Write("settings.json", std::string(R"({"sn_salt":")") + kSalt + "\"}");
    dir_.Write("host/etc/mestra/miner_sn", std::string(kHostSn) + "\n");
    // This process signs as a client of the same deployment.
    base::SetHostRoot(dir_.path() + "/host");
    settings::Settings s = settings::Current();
    s.sn_salt = kSalt;
    settings::Install(s);
  }

  // Starts the node with --verbose and `args`, through `launcher` (a
  // command that runs the rest of its arguments) when given; the addresses
  // of its listeners by kind, read from its listening lines.
  std::map<std::string, std::string> StartNode(std::vector<std::string> args,
                                               const std::vector<std::string>& launcher = {}) {
    size_t listeners = 0;
    for (const std::string& a : args) listeners += a == "--tcp" || a == "--tcpsafe" || a == "--udp";
    args.insert(args.begin(), {testing_util::BinPath("speedtest-node"), "--verbose"});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    node_ = std::make_unique<testing_util::RunningProgram>(
        args, std::map<std::string, std::string>{{"SPEEDTEST_SETTINGS", settings_path_},
                                                 {"SPEEDTEST_HOST_ROOT", dir_.path() + "/host"}});
    std::map<std::string, std::string> addresses;
    const std::vector<std::string> lines = node_->WaitLines(listeners, std::chrono::seconds(10));
    EXPECT_EQ(lines.size(), listeners) << node_->Err();
    for (const std::string& line : lines) {
      std::istringstream words(line);
      std::string listening, proto, address;
      words >> listening >> proto >> address;
      EXPECT_EQ(listening, "listening") << line;
      addresses[proto] = address;
    }
    return addresses;
  }

  // The node's log entries with the message `msg`.
  std::vector<nlohmann::json> Logs(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    std::istringstream err(node_->Err());
    std::string line;
    while (std::getline(err, line)) {
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == msg) found.push_back(entry);
    }
    return found;
  }

  testing_util::TempDir dir_;
  std::string settings_path_;
  std::unique_ptr<testing_util::RunningProgram> node_;
};

}  // namespace node
