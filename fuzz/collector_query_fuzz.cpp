// The read API's query parameters, as any allowed source may send them,
// through a real collector on loopback: every request is answered or
// refused, none fails inside the collector (500), none hangs, and the
// collector goes on serving. The first byte picks the path, the rest is
// the query, with the bytes a request line cannot hold replaced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "collector/database.h"
#include "collector/server.h"
#include "collector/store.h"

namespace {

constexpr const char* kPaths[] = {"/api/records", "/api/lines", "/api/hosts", "/metrics"};

collector::Server& Collector() {
  static std::unique_ptr<collector::Store> store = [] {
    char dir[] = "/tmp/collector-query-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    auto db = collector::OpenDatabase(std::string(dir) + "/collector.db");
    if (!db.ok()) std::abort();
    auto opened = collector::Store::Open(std::move(*db));
    if (!opened.ok()) std::abort();
    types::ExternalNicInfo record;
    record.SN = "SN1";
    record.BindNIC = "ppp0";
    record.Mode = "tx";
    record.EndTime = 1700000000;
    if (!(*opened)->Insert({record}).ok()) std::abort();
    return std::move(*opened);
  }();
  static collector::Server* server = [] {
    // Thousands of connections a second from one address: the per-source
    // limit, which counts a connection until the server has cleaned it up,
    // is not what is fuzzed here.
    collector::ServerConfig config;
    config.max_per_source = config.max_connections;
    auto* s = new collector::Server(*store, config, common::Logger());
    if (!s->Start().ok()) std::abort();
    return s;
  }();
  return *server;
}

// The whole answer to `request`; aborts when none comes within 10 s.
std::string Ask(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  // A request line the collector refuses may be answered and closed before
  // all of it is sent: what matters is the answer.
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) std::abort();  // the collector hangs
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (char& c : query) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\0') c = '+';
  }
  const std::string request = std::string("GET ") + kPaths[data[0] % 4] + "?" + query +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer = Ask(Collector().port(), request);
  if (answer.starts_with("HTTP/1.1 500")) std::abort();
  return 0;
}
