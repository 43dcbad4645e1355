// A server node that misbehaves, for fault tests: it listens like a node,
// inside a lab namespace or the caller's own, and fails the connections it
// takes in one chosen way. Thread-safe. For tests only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netutil {
class Listener;
class SocketConn;
}  // namespace netutil

namespace testing_util {

class RogueNode {
 public:
  enum class Fault {
    kSilent,      // accepts, then never reads or writes
    kGiantFrame,  // takes the client's first frame, answers with a header declaring 4 GiB, then nothing
  };

  // Listens on `address` ("ip:port", port 0 for a free one) inside
  // namespace `ns` (empty: the caller's). The first `honest` connections get
  // a real handshake signed for `sn` and are closed, as a reachability
  // check expects; every later one gets `fault`. Throws when it cannot listen.
  RogueNode(const std::string& ns, const std::string& address, Fault fault, int honest = 0,
            std::string sn = "ROGUE_NODE");
  // Closes every connection and joins its threads.
  ~RogueNode();
  RogueNode(const RogueNode&) = delete;
  RogueNode& operator=(const RogueNode&) = delete;

  std::string Addr() const;  // the address bound, port included
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(netutil::SocketConn& conn, bool honest) const;

  const Fault fault_;
  const int honest_;
  const std::string sn_;
  std::unique_ptr<netutil::Listener> listener_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  std::mutex mu_;  // guards the two below
  std::vector<std::shared_ptr<netutil::SocketConn>> conns_;
  std::vector<std::thread> handlers_;
};

}  // namespace testing_util
