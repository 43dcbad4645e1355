/*
 * Accepts connections on a background thread and sorts them by arrival: the first few get a
 * genuine handshake, the later ones the chosen fault. Connections that need an exchange are served
 * on threads of their own, while silent ones are just kept open. The list of connections holds
 * them until destruction, which closes them to release handlers still blocked on a read.
 */
#include "testing_util/rogue_node.h"

#include <future>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "netutil/listener.h"
#include "netutil/socket_conn.h"
#include "node/handlers.h"
#include "node/options.h"
#include "protocol/packet.h"
#include "testing_util/lab.h"

namespace testing_util {
namespace {

// Magic, authentication type, and the largest length the field can hold.
constexpr char kGiantHeader[protocol::kHeaderSize] = {0x12, 0x34, 0x00, 0x01, '\xff', '\xff', '\xff', '\xff'};

// Answers the handshake as a speedtest-node does.
void AnswerHonestly(netutil::SocketConn& conn, const std::string& sn) {
  // A failed read, or a request that gets no answer, ends the exchange without a reply; the caller
  // then closes the connection.
  const base::Result<protocol::Packet> request = protocol::ReadPacket(conn, protocol::kMaxAuthPayload);
  if (!request.ok()) return;
  const std::string_view payload(request->payload.data(), request->payload.size());
  const base::Result<std::string> answer = node::AuthAnswer(request->type, payload, sn, node::Options{}.clock_window);
  if (answer.ok()) (void)protocol::WritePacket(protocol::kAuthType, answer->data(), answer->size(), conn);
}

}  // namespace

RogueNode::RogueNode(const std::string& ns, const std::string& address, Fault fault, int honest, std::string sn)
    : fault_(fault), honest_(honest), sn_(std::move(sn)) {
  // The listening socket belongs to the namespace of the thread that makes it.
  std::promise<std::string> listening;
  // Capturing the local promise by reference works because the constructor waits for its value
  // before going on.
  acceptor_ = std::thread([&] {
    const base::Status entered = ns.empty() ? base::Status() : EnterNetns(ns);
    if (!entered.ok()) {
      listening.set_value(entered.message());
      return;
    }
    auto listener = netutil::Listener::Listen(address);
    if (!listener.ok()) {
      listening.set_value(listener.message());
      return;
    }
    // The listener is stored before the promise is set, so Addr() and the destructor find it in
    // place once the constructor returns.
    listener_ = std::move(*listener);
    listening.set_value("");
    acceptLoop();
  });
  const std::string failure = listening.get_future().get();
  if (!failure.empty()) {
    // The destructor does not run when a constructor throws, and destroying a thread that was not
    // joined would terminate the process.
    acceptor_.join();
    throw std::runtime_error("rogue node on " + address + ": " + failure);
  }
}

RogueNode::~RogueNode() {
  (void)listener_->Close();
  // The order matters: closing the listener ends the accept loop, and after this join no
  // connection or handler can be added. Only then are the connections closed, which frees the
  // handlers to be joined. Holding the mutex meanwhile cannot deadlock, as handlers never take it.
  acceptor_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& conn : conns_) (void)conn->Close();
  for (std::thread& handler : handlers_) handler.join();
}

std::string RogueNode::Addr() const { return listener_->Addr(); }

void RogueNode::acceptLoop() {
  while (true) {
    base::Result<std::unique_ptr<netutil::SocketConn>> accepted = listener_->Accept();
    if (!accepted.ok()) return;
    // The count before the increment decides: with `honest_` at 2, connections 0 and 1 are honest
    // and the third gets the fault.
    const bool honest = accepted_++ < honest_;
    std::shared_ptr<netutil::SocketConn> conn = std::move(*accepted);
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(conn);
    // A silent connection needs no thread; its entry in `conns_` keeps it open and unread.
    if (honest || fault_ != Fault::kSilent) handlers_.emplace_back([this, conn, honest] { serve(*conn, honest); });
  }
}

// After the giant header, which declares 4294967295 bytes, this returns without closing, so the
// client is left waiting for a payload that does not come.
void RogueNode::serve(netutil::SocketConn& conn, bool honest) const {
  if (honest) {
    AnswerHonestly(conn, sn_);
    (void)conn.Close();
    return;
  }
  // The client's own frame first, so that it is waiting for the answer.
  if (!protocol::ReadPacket(conn).ok()) return;
  (void)conn.Write(kGiantHeader, sizeof(kGiantHeader));
}

}  // namespace testing_util
