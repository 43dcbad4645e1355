#include "protocols/udp/udp_loop_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

namespace udp {
namespace {

// Options by address family: IP and UDP headers, and the option levels.
struct Family {
  size_t headers;
  int level;
  int recverr;
  int mtu_discover;
  int discover_do;
  int mtu;
};

constexpr Family kIpv4{20 + 8, IPPROTO_IP, IP_RECVERR, IP_MTU_DISCOVER, IP_PMTUDISC_DO, IP_MTU};
constexpr Family kIpv6{40 + 8, IPPROTO_IPV6, IPV6_RECVERR, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO, IPV6_MTU};

bool isIpv6(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.ss_family == AF_INET6;
}

void setOption(int fd, int level, int name, int value) { (void)setsockopt(fd, level, name, &value, sizeof(value)); }

}  // namespace

UdpLoopConn::UdpLoopConn(std::unique_ptr<netutil::SocketConn> conn)
    : conn_(std::move(conn)), ipv6_(isIpv6(conn_->fd())) {
  const Family& family = ipv6_ ? kIpv6 : kIpv4;
  // Without IP_RECVERR the kernel hides the datagrams its own queue drops.
  // Both options are best effort: a kernel or policy that refuses them
  // leaves the upload as it was.
  setOption(conn_->fd(), family.level, family.recverr, 1);
  // Never fragmented: a path that shrinks refuses the send, and the next
  // datagrams are cut to it.
  setOption(conn_->fd(), family.level, family.mtu_discover, family.discover_do);
  readPath();
}

void UdpLoopConn::readPath() {
  const Family& family = ipv6_ ? kIpv6 : kIpv4;
  int mtu = 0;
  socklen_t size = sizeof(mtu);
  if (getsockopt(conn_->fd(), family.level, family.mtu, &mtu, &size) != 0) return;
  const auto path = static_cast<size_t>(mtu);
  if (path > family.headers + protocol::kSeqSize) payload_ = path - family.headers;
}

speedtest::IoStep UdpLoopConn::WriteBlock(const char* block, size_t len) {
  if (offset_ == 0) step_ = {.again = false, .result = {}, .sends = 0, .refusals = 0};
  while (offset_ < len) {
    if (!sendNext(block, len)) return {.again = true, .result = {}};
    if (!step_.result.status.ok() && !step_.result.refused) break;  // closed
  }
  offset_ = 0;
  return std::exchange(step_, {});
}

bool UdpLoopConn::sendNext(const char* block, size_t len) {
  // The rest of the block in even parts, none larger than the path takes.
  const size_t left = len - offset_;
  const size_t parts = (left + payload_ - 1) / payload_;
  const size_t size = (left + parts - 1) / parts;
  std::array<char, protocol::kSeqSize> seq{};
  protocol::EncodeSeq(seq_, seq.data());
  const size_t head = std::min(size, seq.size());
  const std::array<iovec, 2> datagram{iovec{seq.data(), head},
                                      iovec{const_cast<char*>(block + offset_ + head), size - head}};
  bool again = false;
  const netutil::IoResult sent = conn_->TryWritev(datagram.data(), static_cast<int>(datagram.size()), again);
  if (again) return false;
  if (sent.status.ok()) {
    step_.result.count += size;
    ++step_.sends;
  } else if (sent.error == 0) {
    step_.result.status = sent.status;  // closed: the write side ends
    step_.result.refused = false;
    return true;
  } else {
    const size_t before = payload_;
    if (sent.error == EMSGSIZE) readPath();
    // The path shrank: the same datagram goes again, cut to it.
    if (payload_ < before) return true;
    if (!step_.result.refused) step_.result.status = sent.status;
    step_.result.refused = true;
    ++step_.refusals;
  }
  // A refused datagram keeps its number too: the node counts it as lost.
  ++seq_;
  offset_ += size;
  return true;
}

speedtest::IoStep UdpLoopConn::ReadBlock(size_t n) {
  const std::span<char> drop = speedtest::DropBuffer();
  while (read_ < n) {
    bool again = false;
    const netutil::IoResult r = conn_->TryRead(drop.data(), drop.size(), again);
    if (again) {
      drainErrors();
      return {.again = true, .result = {}};
    }
    if (netutil::IsClosed(r.status)) {
      return {.again = false, .result = {std::exchange(read_, 0), r.status}};
    }
    if (!r.status.ok()) continue;  // the network's word on an earlier send
    if (const auto report = protocol::DecodeReport({drop.data(), r.count})) {
      heardReport(*report);
      continue;
    }
    read_ += std::min(r.count, n - read_);
  }
  return {.again = false, .result = {std::exchange(read_, 0), {}}};
}

void UdpLoopConn::heardReport(const protocol::DeliveryReport& report) {
  const protocol::DeliveryReport last = last_;
  // A tally that counts less than the last report is one the node began
  // afresh (it restarted, or forgot a silent sender): the new baseline.
  const bool afresh = report.bytes < last.bytes || report.datagrams < last.datagrams ||
                      report.expected < last.expected || report.span_ns < last.span_ns;
  if (!afresh && report.seq <= last.seq) return;  // late
  last_ = report;
  if (afresh || !heard_) return;
  heard_({.bytes = static_cast<int64_t>(report.bytes - last.bytes),
          .datagrams = static_cast<int64_t>(report.datagrams - last.datagrams),
          .sent = static_cast<int64_t>(report.expected - last.expected),
          .ns = static_cast<int64_t>(report.span_ns - last.span_ns)});
}

void UdpLoopConn::drainErrors() {
  std::array<char, 512> buf{};
  std::array<char, 512> control{};
  while (true) {
    iovec v{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    if (recvmsg(conn_->fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR) return;
  }
}

}  // namespace udp
