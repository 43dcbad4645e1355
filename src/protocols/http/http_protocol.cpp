#include "protocols/http/http_protocol.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.h"
#include "common/cdn.h"
#include "dialer/bind_dialer.h"
#include "dialer/curl_setup.h"
#include "protocols/http/http_conn.h"

namespace http {
namespace {

constexpr std::int64_t kRangeDraws = 10485760;  // r is drawn from [0, 10 MiB)
constexpr std::int64_t kMinRangeEnd = 5242880;  // 5 MiB
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(5);

// curl drops a header written with an empty value unless it ends in ';'.
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

base::Result<std::vector<std::string>> cdnHeaders() {
  const base::Result<std::string> sn = common::ReqSN();
  if (!sn.ok()) return sn.status();
  const std::string range = cdnRange(base::RandomInt(0, kRangeDraws - 1));
  return std::vector<std::string>{headerLine("Range", range), headerLine("req_sn", *sn)};
}

// The one routine behind Connect, ConnectCdn and IsReachable.
base::Result<std::unique_ptr<netutil::Conn>> get(const std::string& local, const std::string& remote,
                                                 const std::string& nic, bool cdn, const Transport* transport,
                                                 base::Deadline deadline) {
  HTTPConn::Request request;
  request.url = remote;
  request.transport = transport;
  request.deadline = deadline;
  if (cdn) {
    base::Result<std::vector<std::string>> headers = cdnHeaders();
    if (!headers.ok()) return headers.status();
    request.headers = std::move(*headers);
  }
  request.dialer.connect_timeout = base::Within(kConnectTimeout, deadline);
  if (request.dialer.connect_timeout.count() == 0) return base::Errorf("deadline exceeded");
  if (!dialer::setDialerBind(request.dialer, local, nic, "").ok()) {
    return base::Errorf("laddr %s is invaild", local.c_str());
  }
  base::Result<std::unique_ptr<HTTPConn>> conn = HTTPConn::Open(std::move(request));
  if (!conn.ok()) return conn.status();
  const int code = (*conn)->StatusCode();
  if (code != 200 && !(cdn && code == 206)) return base::Errorf("status: %s", (*conn)->StatusLine().c_str());
  return std::unique_ptr<netutil::Conn>(std::move(*conn));
}

}  // namespace

base::Result<std::unique_ptr<netutil::Conn>> HTTPProtocol::Connect(const std::string& local, const std::string& remote,
                                                                   const std::string& nic,
                                                                   const netutil::IpProto& /*ipp*/) {
  return get(local, remote, nic, false, nullptr, deadline_);
}

bool HTTPProtocol::IsReachable(const std::string& local, const std::string& remote, const std::string& nic,
                               const netutil::IpProto& /*ipp*/) {
  return get(local, remote, nic, false, nullptr, deadline_).ok();
}

base::Result<std::unique_ptr<netutil::Conn>> HTTPProtocol::ConnectCdn(const std::string& local,
                                                                      const std::string& remote, const std::string& nic,
                                                                      const netutil::IpProto& /*ipp*/,
                                                                      const Transport& transport) const {
  return get(local, remote, nic, true, &transport, deadline_);
}

std::string cdnRange(std::int64_t r) { return "bytes=0-" + std::to_string(std::max(r, kMinRangeEnd)); }

}  // namespace http
