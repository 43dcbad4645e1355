/*
 * Runs two small HTTP peers over raw sockets, both sharing the head reader below. The proxy's
 * acceptor thread starts one thread per client, which records the request line, dials the fixed
 * upstream, passes on or answers the head, and then copies bytes both ways until the streams end.
 * The raw server handles its connections one after another on a single thread, reading each
 * request whole before it writes the stored answer. Closing the listener ends either accept loop,
 * so each destructor does that before it joins.
 */
#include "testing_util/http_peers.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include "netutil/dial.h"

namespace testing_util {
namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";

struct Head {
  std::string text;  // up to and with the empty line
  std::string rest;  // what came after it in the same reads
};

// Reads up to the end of a request's head; none when the stream ends first.
std::optional<Head> readHead(netutil::SocketConn& conn) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (const size_t end = got.find(kHeadEnd); end != std::string::npos) {
      // `sizeof` counts the terminating NUL, so the marker adds 4: in "GET / HTTP/1.1" plus the
      // empty line it is found at 14 and the head is 18 bytes long.
      const size_t size = end + sizeof(kHeadEnd) - 1;
      return Head{got.substr(0, size), got.substr(size)};
    }
    const netutil::IoResult read = conn.Read(buf, sizeof(buf));
    if (!read.status.ok()) return std::nullopt;
    got.append(buf, read.count);
  }
}

// Lower-cases its own copy of the head, since header names may come in any case. 17 is the length
// of the key searched for, line break and colon included; `strtoul` skips the space after it and
// stops at the carriage return. Without the header the length is 0.
size_t contentLength(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t key = head.find("\r\ncontent-length:");
  return key == std::string::npos ? 0 : std::strtoul(head.c_str() + key + 17, nullptr, 10);
}

// Copies until `from` ends, then ends the stream towards `to`.
void copy(netutil::SocketConn& from, netutil::SocketConn& to) {
  char buf[16384];
  for (;;) {
    const netutil::IoResult read = from.Read(buf, sizeof(buf));
    // Bytes that arrive together with a failing status are still passed on before the loop ends.
    if (read.count > 0 && !to.Write(buf, read.count).status.ok()) break;
    if (!read.status.ok()) break;
  }
  ::shutdown(to.fd(), SHUT_WR);
}

// "POST http://host:80/a?b HTTP/1.1..." becomes "POST /a?b HTTP/1.1...".
std::string originForm(const std::string& head) {
  const size_t target = head.find(' ') + 1;
  const size_t authority = head.find("://", target);
  const size_t version = head.find(' ', target);
  // A "://" beyond the version's space belongs to a later header, such as a Referer, so the target
  // is already in origin form.
  if (authority == std::string::npos || authority > version) return head;
  const size_t path = std::min(head.find('/', authority + 3), version);
  return head.substr(0, target) + (path == version ? "/" : "") + head.substr(path);
}

}  // namespace

HttpProxy::HttpProxy(std::string upstream)
    : upstream_(std::move(upstream)),
      listener_(std::move(netutil::Listener::Listen("127.0.0.1:0")).value()),
      acceptor_([this] { accept(); }) {}

HttpProxy::~HttpProxy() {
  (void)listener_->Close();
  // Joining the acceptor first means `serving_` no longer grows, so the loop below can walk it
  // without a lock.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Closing a kept connection unblocks a serving thread that waits in a read on it; joining
    // before this could wait on an idle tunnel.
    for (const auto& conn : conns_) (void)conn->Close();
  }
  for (std::thread& t : serving_) t.join();
}

std::string HttpProxy::Url() const { return "http://" + listener_->Addr(); }

std::vector<HttpProxy::Request> HttpProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpProxy::accept() {
  for (;;) {
    base::Result<std::unique_ptr<netutil::SocketConn>> client = listener_->Accept();
    if (!client.ok()) return;
    netutil::SocketConn& kept = keep(std::move(client).value());
    serving_.emplace_back([this, &kept] { serve(kept); });
  }
}

netutil::SocketConn& HttpProxy::keep(std::unique_ptr<netutil::SocketConn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.push_back(std::move(conn));
  // The reference outlives growth of `conns_`, because the vector moves the owning pointers and
  // not the connections.
  return *conns_.back();
}

void HttpProxy::serve(netutil::SocketConn& client) {
  const std::optional<Head> head = readHead(client);
  if (!head) return;
  const std::string line = head->text.substr(0, head->text.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string peer = client.RemoteAddr();
    requests_.push_back({line, peer.substr(0, peer.rfind(':'))});
  }
  base::Result<std::unique_ptr<netutil::SocketConn>> dialed = netutil::Dial(netutil::Transport::kTcp, upstream_, {});
  if (!dialed.ok()) {
    (void)client.Close();
    return;
  }
  netutil::SocketConn& upstream = keep(std::move(dialed).value());
  // A CONNECT head is answered here and not sent upstream; the upstream sees only the bytes inside
  // the tunnel.
  if (line.starts_with("CONNECT ")) {
    constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!client.Write(kEstablished, sizeof(kEstablished) - 1).status.ok()) return;
  } else {
    const std::string forwarded = originForm(head->text);
    if (!upstream.Write(forwarded.data(), forwarded.size()).status.ok()) return;
  }
  // The head's last read may have taken in the start of a body or of the tunnelled stream; it must
  // go out before the copying starts, or those bytes would be lost.
  if (!head->rest.empty() && !upstream.Write(head->rest.data(), head->rest.size()).status.ok()) return;
  // Each direction needs its own blocking loop. The thread borrows locals of this call, so it is
  // joined before the return.
  std::thread back([&] { copy(upstream, client); });
  copy(client, upstream);
  back.join();
}

RawHttpServer::RawHttpServer(std::string answer)
    : answer_(std::move(answer)),
      listener_(std::move(netutil::Listener::Listen("127.0.0.1:0")).value()),
      thread_([this] { serve(); }) {}

RawHttpServer::~RawHttpServer() {
  (void)listener_->Close();
  thread_.join();
}

std::string RawHttpServer::Url(const std::string& path) const { return "http://" + listener_->Addr() + path; }

void RawHttpServer::serve() {
  for (;;) {
    base::Result<std::unique_ptr<netutil::SocketConn>> conn = listener_->Accept();
    if (!conn.ok()) return;
    const std::optional<Head> head = readHead(**conn);
    if (!head) continue;
    // The whole body is read first: closing with unread bytes would reset
    // the connection under the answer.
    const size_t length = contentLength(head->text);
    // Only the part not yet read is awaited: with a length of 10 and 4 bytes in `rest`, 6 more are
    // read.
    if (length > head->rest.size()) {
      std::string body(length - head->rest.size(), '\0');
      if (!netutil::ReadFull(**conn, body.data(), body.size()).status.ok()) continue;
    }
    (void)(*conn)->Write(answer_.data(), answer_.size());
  }
}

}  // namespace testing_util
