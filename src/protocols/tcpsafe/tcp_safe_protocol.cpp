/*
 * Opens TCP connections that pass an authentication handshake, then moves plain bytes over them
 * without framing. The protocol object wraps each authenticated connection in a blocking form or
 * in one for an event loop. The loop form keeps its progress in its fields between calls: after
 * `again`, a write must be repeated with the same block and length, and reads must keep the same
 * block size.
 */
#include "protocols/tcpsafe/tcp_safe_protocol.h"

#include <sys/uio.h>

#include <algorithm>
#include <utility>

#include "protocol/loop_conn.h"

namespace tcpsafe {
namespace {

class tcpSafeProtocol : public speedtest::Protocol {
 public:
  tcpSafeProtocol(common::Logger log, base::Deadline deadline) : log_(std::move(log)), deadline_(deadline) {}

  base::Result<std::unique_ptr<netutil::Conn>> Connect(const std::string& local, const std::string& remote,
                                                       const std::string& nic, const netutil::IpProto& ipp) override {
    base::Result<protocol::ConnPtr> conn = protocol::GetAuthConn(local, remote, nic, ipp, log_, deadline_);
    if (!conn.ok()) return conn.status();
    return std::unique_ptr<netutil::Conn>(std::make_unique<tcpSafeConn>(std::move(conn).value()));
  }

  base::Status IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                           const netutil::IpProto& ipp) override {
    return protocol::GetAuthConn(local, remote, nic, ipp, log_, deadline_).status();
  }

  std::unique_ptr<speedtest::Connecting> ConnectOn(evloop::Loop& loop, const std::string& local,
                                                   const std::string& remote, const std::string& nic,
                                                   const netutil::IpProto& ipp,
                                                   speedtest::LoopConnected done) override {
    return speedtest::Hold(std::make_unique<protocol::AuthConnOn>(
        loop, local, remote, nic, ipp, log_, deadline_, [done = std::move(done)](base::Result<protocol::ConnPtr> conn) {
          if (!conn.ok()) return done(conn.status());
          done(std::unique_ptr<speedtest::LoopConn>(std::make_unique<tcpSafeLoopConn>(std::move(*conn))));
        }));
  }

 private:
  // Both fields are set once and only read afterwards, so calls on a shared instance change
  // nothing in it.
  const common::Logger log_;
  const base::Deadline deadline_;
};

}  // namespace

speedtest::IoStep tcpSafeLoopConn::WriteBlock(const char* block, size_t len) {
  while (sent_ < len) {
    const iovec rest{const_cast<char*>(block) + sent_, len - sent_};
    bool again = false;
    const netutil::IoResult r = conn_->TryWritev(&rest, 1, again);
    if (again) return {.again = true, .result = {}};
    if (!r.status.ok()) {
      // Unlike a framed write, a failed one reports the bytes of the block that were sent before
      // the error.
      const size_t count = std::exchange(sent_, 0);
      return {.again = false, .result = {count, r.status}};
    }
    sent_ += r.count;
  }
  return {.again = false, .result = {std::exchange(sent_, 0), {}}};
}

// `n` must not be zero, as it divides below. With `n` 4 and `count` 3, ten waiting bytes give two
// blocks, a count of 8, and leave 2 in `read_`; two more bytes then complete the next block.
speedtest::IoStep tcpSafeLoopConn::ReadBlocks(size_t n, int64_t count) {
  const std::span<char> drop = speedtest::DropBuffer();
  const size_t wanted = n * static_cast<size_t>(count);
  while (read_ < wanted && failed_.ok()) {
    bool again = false;
    // The limit keeps bytes beyond this batch in the socket for the next call.
    const netutil::IoResult r = conn_->TryRead(drop.data(), std::min(wanted - read_, drop.size()), again);
    if (again) break;
    // The failure is stored, not returned, so that whole blocks read before it are reported first.
    // It is not cleared: later calls skip the reading and return it.
    failed_ = r.status;
    read_ += r.count;
  }
  if (const size_t blocks = read_ / n; blocks > 0) {
    read_ -= blocks * n;
    return {.again = false, .result = {blocks * n, {}}, .blocks = static_cast<int64_t>(blocks)};
  }
  if (failed_.ok()) return {.again = true, .result = {}};
  const size_t part = std::exchange(read_, 0);
  // If the stream ends after 13 bytes, a batch of three 4-byte blocks takes 12, and the next call
  // reports the last byte with an unexpected EOF. With no part left over, the plain EOF stands.
  const bool inside = part > 0 && netutil::IsEof(failed_);
  return {.again = false, .result = {part, inside ? netutil::UnexpectedEof() : failed_}};
}

std::shared_ptr<speedtest::Protocol> NewProtocol(common::Logger log, base::Deadline deadline) {
  return std::make_shared<tcpSafeProtocol>(std::move(log), deadline);
}

}  // namespace tcpsafe
