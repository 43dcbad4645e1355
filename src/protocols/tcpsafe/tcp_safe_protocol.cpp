#include "protocols/tcpsafe/tcp_safe_protocol.h"

#include <utility>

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

  bool IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                   const netutil::IpProto& ipp) override {
    return protocol::GetAuthConn(local, remote, nic, ipp, log_, deadline_).ok();
  }

 private:
  const common::Logger log_;
  const base::Deadline deadline_;
};

}  // namespace

std::shared_ptr<speedtest::Protocol> NewProtocol(common::Logger log, base::Deadline deadline) {
  return std::make_shared<tcpSafeProtocol>(std::move(log), deadline);
}

}  // namespace tcpsafe
