#include "collector/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "collector/access.h"
#include "collector/dashboard.h"
#include "collector/encode.h"
#include "collector/lines.h"
#include "collector/metrics.h"
#include "collector/report.h"

namespace collector {

using Clock = std::chrono::steady_clock;

struct HttpRequest {
  MHD_Connection* connection;
  std::string source;
  std::string_view body;

  bool Has(const char* name) const {
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name) != nullptr;
  }
  // A query parameter, "" when absent.
  std::string Param(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value == nullptr ? "" : value;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string type;
  bool page = false;  // the dashboard's own files, which carry its content policy
};

// A TCP connection, and when its request under way began: at the
// connection's opening, then at each answer's end.
struct Server::Connection {
  int fd;
  Clock::time_point since;
  bool cut = false;
};

namespace {

constexpr char kJson[] = "application/json";
constexpr char kHealthPath[] = "/healthz";
constexpr char kText[] = "text/plain; charset=utf-8";
// Each connection's buffer for its request line, headers and answer's
// head: a request whose head does not fit is refused.
constexpr size_t kConnectionMemory = 32 * 1024;

// A request, from its headers on.
struct Exchange {
  std::string body;
  bool oversized = false;  // the rest is read and dropped
  NestingWatch nesting;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::string source;  // as Begin found it
};

HttpReply Fail(int status, const std::string& reason) { return {status, reason + "\n", kText}; }

// An integer query parameter, `fallback` when absent.
base::Result<int64_t> IntParam(const HttpRequest& req, const char* name, int64_t fallback) {
  if (!req.Has(name)) return fallback;
  const std::string text = req.Param(name);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return base::Errorf("%s: want whole Unix seconds", name);
  return static_cast<int64_t>(v);
}

// The body as JSON, or as CSV with `columns` when asked "format=csv".
HttpReply Answer(const HttpRequest& req, const std::vector<std::string>& columns,
                 const nlohmann::ordered_json& rows) {
  if (req.Param("format") == "csv") return {200, Csv(columns, rows), "text/csv; charset=utf-8"};
  return {200, rows.dump(), kJson};
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// The body is handed over, not copied: a year of records is megabytes.
MHD_Result Send(MHD_Connection* c, HttpReply reply) {
  auto* body = new std::string(std::move(reply.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* owned) { delete static_cast<std::string*>(owned); }, body);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
  if (reply.page) {
    // The page loads its scripts from here only.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; style-src 'self' 'unsafe-inline'");
  }
  const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// A listening socket on host:port.
base::Result<int> Listen(const std::string& host, int port) {
  const std::string where = base::Sprintf("listen on %s:%d", host.c_str(), port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return base::Errorf("%s: cannot bind", where.c_str());
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool bound = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  const int error = errno;
  freeaddrinfo(found);
  if (!bound) {
    if (fd >= 0) close(fd);
    return base::Errorf("%s: cannot bind: %s", where.c_str(), std::strerror(error));
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

// Whether `peer` is a reverse proxy whose word on the source is taken.
bool Trusted(const ServerConfig& config, const std::string& peer) {
  return !config.trusted_proxies.Empty() && config.trusted_proxies.Allows(peer);
}

// The peer of `c`, or the client a trusted proxy forwarded.
std::string SourceOf(const ServerConfig& config, MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string peer = AddressText(info->client_addr);
  if (!Trusted(config, peer)) return peer;
  const char* forwarded = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Forwarded-For");
  std::string source = forwarded == nullptr ? "" : ForwardedSource(forwarded);
  return source.empty() ? peer : source;
}

// Whether a read carries the token, when one is set.
bool MayRead(const ServerConfig& config, MHD_Connection* c) {
  if (config.read_token.empty()) return true;
  const char* authorization = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (authorization == nullptr) return false;
  if (SameSecret(BearerToken(authorization), config.read_token)) return true;
  // A browser asks its user and sends basic auth; the user name is free.
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(c, &password);
  const bool known = password != nullptr && SameSecret(password, config.read_token);
  MHD_free(user);
  MHD_free(password);
  return known;
}

MHD_Result Unauthorized(MHD_Connection* c) {
  const std::string body = "a read token is needed\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kText);
  const MHD_Result queued = MHD_queue_basic_auth_fail_response(c, "speedtest-collector", response);
  MHD_destroy_response(response);
  return queued;
}

struct Callbacks {
  // Before any byte is read: sources outside the allow-list cost nothing.
  // A trusted proxy gets in, and its clients are judged by its word.
  static MHD_Result Accept(void* self, const sockaddr* addr, socklen_t) {
    const ServerConfig& config = static_cast<Server*>(self)->config_;
    const std::string peer = AddressText(addr);
    return config.allow.Allows(peer) || Trusted(config, peer) ? MHD_YES : MHD_NO;
  }

  // Called once the headers are in, then with each piece of the body, then
  // once more when the body is whole. A body cut short never gets that
  // last call, so nothing of it is stored.
  static MHD_Result Serve(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                          const char* upload, size_t* upload_size, void** state) {
    auto* server = static_cast<Server*>(self);
    auto* exchange = static_cast<Exchange*>(*state);
    const ServerConfig& config = server->config_;
    if (exchange == nullptr) {
      *state = exchange = new Exchange;
      exchange->source = SourceOf(config, c);
      return Begin(*server, c, url, method, exchange->source);
    }
    if (*upload_size > 0) {
      // Bodies of other routes are read and dropped.
      if (url == config.ingest_path && !exchange->oversized) {
        // No report is this deep: the connection ends here, before the
        // rest of the body costs the server anything.
        if (!exchange->nesting.Take({upload, *upload_size})) {
          server->metrics_.Refused(ServerMetrics::Refusal::kTooDeep);
          server->log_.Warnw("report refused", {{"error", base::Sprintf("nested deeper than %d levels",
                                                                          kMaxReportDepth)}});
          return MHD_NO;
        }
        exchange->oversized = exchange->body.size() + *upload_size > config.max_body;
        if (exchange->oversized) exchange->body = std::string();
        if (!exchange->oversized) exchange->body.append(upload, *upload_size);
      }
      *upload_size = 0;
      return MHD_YES;
    }
    if (exchange->oversized) return Refuse(*server, c, ServerMetrics::Refusal::kTooLarge, Oversized(config));
    const HttpRequest req{c, exchange->source, exchange->body};
    const Server::Route route = server->RouteTo(method, url);
    HttpReply reply = route.handler == nullptr ? Fail(404, "not found") : (server->*route.handler)(req);
    server->metrics_.Answered(route.label, Clock::now() - exchange->began);
    return Send(c, std::move(reply));
  }

  static MHD_Result Refuse(Server& server, MHD_Connection* c, ServerMetrics::Refusal why, HttpReply reply) {
    server.metrics_.Refused(why);
    return Send(c, std::move(reply));
  }

  // The checks that need no body; MHD_YES to read on.
  static MHD_Result Begin(Server& server, MHD_Connection* c, const std::string& url, const std::string& method,
                          const std::string& source) {
    const ServerConfig& config = server.config_;
    if (static_cast<size_t>(MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr)) > config.max_headers) {
      return Send(c, Fail(431, base::Sprintf("more than %zu header lines", config.max_headers)));
    }
    using Refusal = ServerMetrics::Refusal;
    const bool ingest = method == MHD_HTTP_METHOD_POST && url == config.ingest_path;
    // Sources a proxy forwarded pass its allow-list, not this one's.
    if (!config.allow.Allows(source)) {
      const HttpReply refused = Fail(403, "this source is not allowed");
      return ingest ? Refuse(server, c, Refusal::kNotAllowed, refused) : Send(c, refused);
    }
    // A health check needs no token: it tells only whether the collector works.
    if (!ingest) return url == kHealthPath || MayRead(config, c) ? MHD_YES : Unauthorized(c);
    // The tool never names an origin; a browser's cross-site POST always
    // does, and a page must not post records in an operator's name.
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN) != nullptr) {
      return Refuse(server, c, Refusal::kFromWebPage, Fail(403, "reports from a web page are refused"));
    }
    // Checked before the body is read, so refused senders cost no memory.
    if (!server.rate_.Allow(source, Clock::now())) {
      return Refuse(server, c, Refusal::kRateLimited, Fail(429, "too many reports from this source"));
    }
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && std::strtoull(length, nullptr, 10) > config.max_body) {
      return Refuse(server, c, Refusal::kTooLarge, Oversized(config));
    }
    return MHD_YES;
  }

  static HttpReply Oversized(const ServerConfig& config) {
    return Fail(413, base::Sprintf("body over %zu bytes", config.max_body));
  }

  static void Completed(void* self, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    auto* server = static_cast<Server*>(self);
    std::lock_guard lock(server->mu_);
    static_cast<Server::Connection*>(info->socket_context)->since = Clock::now();
  }

  static void Connected(void* self, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode what) {
    auto* server = static_cast<Server*>(self);
    std::lock_guard lock(server->mu_);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* connection = new Server::Connection{info->connect_fd, Clock::now()};
      server->connections_.insert(connection);
      *context = connection;
    } else {
      auto* connection = static_cast<Server::Connection*>(*context);
      server->connections_.erase(connection);
      delete connection;
    }
  }
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Server::Server(Store& store, ServerConfig config, common::Logger log)
    : store_(store), config_(std::move(config)), log_(std::move(log)), rate_(config_.per_minute) {}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  base::Result<std::string> chartjs = base::ReadFile(config_.chartjs);
  if (chartjs.ok()) {
    chartjs_ = std::move(*chartjs);
  } else {
    log_.Warnw("the dashboard will show no charts", {{"error", chartjs.message()}});
  }
  const base::Result<int> listener = Listen(config_.host, config_.port);
  if (!listener.ok()) return listener.status();
  port_ = PortOf(*listener);
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, &Callbacks::Accept, this, &Callbacks::Serve, this, MHD_OPTION_LISTEN_SOCKET,
      *listener, MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(config_.threads), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(config_.max_connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(config_.max_per_source), MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Connected,
      this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(*listener);
    return base::Errorf("listen on %s:%d: cannot serve", config_.host.c_str(), config_.port);
  }
  stop_ = false;
  sweeper_ = std::thread([this] { Sweep(); });
  return {};
}

void Server::Stop() {
  if (daemon_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopping_.notify_all();
  sweeper_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void Server::Sweep() {
  std::unique_lock lock(mu_);
  const auto every = std::max<Clock::duration>(config_.deadline / 4, std::chrono::milliseconds(1));
  while (!stopping_.wait_for(lock, every, [this] { return stop_; })) {
    const Clock::time_point now = Clock::now();
    for (Connection* c : connections_) {
      if (c->cut || now - c->since <= config_.deadline) continue;
      // The server's thread sees the stream end and closes the connection;
      // a connection is only closed after Connected has dropped it, under mu_.
      shutdown(c->fd, SHUT_RDWR);
      c->cut = true;
    }
  }
}

Server::Route Server::RouteTo(const std::string& method, const std::string& path) const {
  using Label = ServerMetrics::Route;
  static const std::map<std::string, Route> gets = {
      {"/api/hosts", {&Server::Hosts, Label::kApi}},
      {"/api/lines", {&Server::Lines, Label::kApi}},
      {"/api/records", {&Server::Records, Label::kApi}},
      {"/metrics", {&Server::MetricsPage, Label::kMetrics}},
      {"/", {&Server::Page, Label::kPage}},
      {"/dashboard.js", {&Server::Script, Label::kPage}},
      {"/chart.js", {&Server::ChartJs, Label::kPage}},
      {kHealthPath, {&Server::Health, Label::kHealth}},
  };
  const Route none{nullptr, Label::kOther};
  if (method == MHD_HTTP_METHOD_POST) {
    return path == config_.ingest_path ? Route{&Server::Ingest, Label::kReport} : none;
  }
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) return none;
  const auto it = gets.find(path);
  return it == gets.end() ? none : it->second;
}

HttpReply Server::StoreFailed(const base::Status& why) {
  metrics_.DatabaseFailed();
  // The database's own words stay in the log: they name its tables and
  // settings, which are nobody else's business.
  log_.Errorw("store failed", {{"error", why.message()}});
  // 503 tells a sender that the fault will pass: the database's server is
  // away and is tried again.
  if (!store_.Connected()) return Fail(503, "no connection to the database");
  return Fail(500, "the database failed; the collector's log says why");
}

// The body is taken as it is, whatever content type the sender names.
HttpReply Server::Ingest(const HttpRequest& req) {
  const base::Result<std::vector<types::ExternalNicInfo>> records = ParseReport(req.body, config_.now());
  if (!records.ok()) {
    metrics_.Refused(ServerMetrics::Refusal::kInvalid);
    log_.Warnw("report refused", {{"source", req.source}, {"error", records.message()}});
    return Fail(400, records.message());
  }
  if (base::Status stored = store_.Insert(*records); !stored.ok()) {
    metrics_.Refused(ServerMetrics::Refusal::kStoreFailed);
    return StoreFailed(stored);
  }
  metrics_.Stored(static_cast<int64_t>(records->size()));
  log_.Debugw("report stored", {{"source", req.source}, {"records", records->size()}});
  return {200, "ok\n", kText};
}

HttpReply Server::Hosts(const HttpRequest& req) {
  const base::Result<std::vector<Host>> hosts = store_.Hosts();
  if (!hosts.ok()) return StoreFailed(hosts.status());
  return Answer(req, HostColumns(), HostsJson(*hosts));
}

HttpReply Server::Lines(const HttpRequest& req) {
  const auto lines = LineStatuses(store_, HostOf(req.Param("sn")), config_.verdict, config_.now());
  if (!lines.ok()) return StoreFailed(lines.status());
  if (req.Param("format") == "csv") return Answer(req, LineColumns(), LinesJson(*lines));
  std::string body = "[";
  for (const LineStatus& l : *lines) {
    if (body.size() > 1) body += ',';
    AppendLineJson(body, l);
  }
  return {200, body + "]", kJson};
}

HttpReply Server::Records(const HttpRequest& req) {
  const LineKey line{HostOf(req.Param("sn")), req.Param("nic"), req.Param("mode")};
  const base::Result<int64_t> from = IntParam(req, "from", 0);
  const base::Result<int64_t> to = IntParam(req, "to", std::numeric_limits<int64_t>::max());
  if (!from.ok()) return Fail(400, from.message());
  if (!to.ok()) return Fail(400, to.message());
  if (req.Param("format") == "csv") {
    const auto records = store_.Records(line, *from, *to);
    if (!records.ok()) return StoreFailed(records.status());
    return Answer(req, RecordColumns(), RecordsJson(*records));
  }
  std::string body = "[";
  base::Status done = store_.EachRecord(line, *from, *to, [&body](const types::ExternalNicInfo& r) {
    if (body.size() > 1) body += ',';
    AppendRecordJson(body, r);
  });
  if (!done.ok()) return StoreFailed(done);
  return {200, body + "]", kJson};
}

HttpReply Server::MetricsPage(const HttpRequest&) {
  const auto lines = LineStatuses(store_, "", config_.verdict, config_.now());
  if (!lines.ok()) return StoreFailed(lines.status());
  return {200, Metrics(*lines) + metrics_.Text(), "text/plain; version=0.0.4; charset=utf-8"};
}

HttpReply Server::Health(const HttpRequest&) {
  if (base::Status answers = store_.Ping(); !answers.ok()) {
    log_.Errorw("health check failed", {{"error", answers.message()}});
    return Fail(503, "the database does not answer");
  }
  return {200, "ok\n", kText};
}

HttpReply Server::Page(const HttpRequest&) { return {200, kDashboardPage, "text/html; charset=utf-8", true}; }

HttpReply Server::Script(const HttpRequest&) {
  return {200, kDashboardScript, "text/javascript; charset=utf-8", true};
}

HttpReply Server::ChartJs(const HttpRequest&) {
  if (chartjs_.empty()) return Fail(404, "chart.js not installed");
  return {200, chartjs_, "text/javascript; charset=utf-8"};
}

}  // namespace collector
