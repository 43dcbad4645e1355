#include "collector/server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/file.h"
#include "collector/api.h"
#include "collector/dashboard.h"
#include "collector/lines.h"
#include "collector/metrics.h"
#include "collector/report.h"

namespace collector {
namespace {

constexpr char kJson[] = "application/json";
constexpr char kText[] = "text/plain; charset=utf-8";

void Fail(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", kText);
}

// An integer query parameter, `fallback` when absent.
base::Result<int64_t> IntParam(const httplib::Request& req, const char* name, int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return base::Errorf("%s: want whole Unix seconds", name);
  return static_cast<int64_t>(v);
}

// The body as JSON, or as CSV with `columns` when asked "format=csv".
void Answer(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& columns,
            const nlohmann::ordered_json& rows) {
  if (req.get_param_value("format") == "csv") {
    res.set_content(Csv(columns, rows), "text/csv; charset=utf-8");
  } else {
    res.set_content(rows.dump(), kJson);
  }
}

}  // namespace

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
  http_ = std::make_unique<httplib::Server>();
  const int threads = config_.threads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  Routes();
  if (config_.port == 0) {
    port_ = http_->bind_to_any_port(config_.host);
  } else {
    port_ = http_->bind_to_port(config_.host, config_.port) ? config_.port : -1;
  }
  if (port_ < 0) return base::Errorf("listen on %s:%d: cannot bind", config_.host.c_str(), config_.port);
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost, and the loop would
  // never end.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Server::Stop() {
  if (http_ == nullptr) return;
  http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

int Server::FailStatus() const {
  // 503 tells a sender that the fault will pass: the database's server is
  // away and is tried again.
  return store_.Connected() ? 500 : 503;
}

void Server::Routes() {
  // Read through a content reader, so that the body is taken as it is
  // whatever content type the sender names: the library would parse a form
  // body itself, and refuse one over 8 KB.
  http_->Post(config_.ingest_path, [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& content) {
    // Checked before the body is read, so refused senders cost no memory.
    if (!config_.allow.Allows(req.remote_addr)) return Fail(res, 403, "source not allowed");
    if (!rate_.Allow(req.remote_addr, std::chrono::steady_clock::now())) {
      return Fail(res, 429, "too many reports from this source");
    }
    std::string body;
    bool oversized = false;
    content([&](const char* data, size_t size) {
      oversized = body.size() + size > config_.max_body;
      if (!oversized) body.append(data, size);
      return !oversized;
    });
    if (oversized) return Fail(res, 400, base::Sprintf("body over %zu bytes", config_.max_body));
    const base::Result<std::vector<types::ExternalNicInfo>> records = ParseReport(body, config_.now());
    if (!records.ok()) {
      log_.Warnw("report refused", {{"source", req.remote_addr}, {"error", records.message()}});
      return Fail(res, 400, records.message());
    }
    if (base::Status stored = store_.Insert(*records); !stored.ok()) {
      log_.Errorw("store failed", {{"error", stored.message()}});
      return Fail(res, FailStatus(), "cannot store the records");
    }
    log_.Debugw("report stored", {{"source", req.remote_addr}, {"records", records->size()}});
    res.set_content("ok\n", kText);
  });

  http_->Get("/api/hosts", [this](const httplib::Request& req, httplib::Response& res) {
    const base::Result<std::vector<Host>> hosts = store_.Hosts();
    if (!hosts.ok()) return Fail(res, FailStatus(), hosts.message());
    Answer(req, res, HostColumns(), HostsJson(*hosts));
  });

  http_->Get("/api/lines", [this](const httplib::Request& req, httplib::Response& res) {
    const auto lines = LineStatuses(store_, HostOf(req.get_param_value("sn")), config_.verdict, config_.now());
    if (!lines.ok()) return Fail(res, FailStatus(), lines.message());
    if (req.get_param_value("format") == "csv") return Answer(req, res, LineColumns(), LinesJson(*lines));
    std::string body = "[";
    for (const LineStatus& l : *lines) {
      if (body.size() > 1) body += ',';
      AppendLineJson(body, l);
    }
    res.set_content(body + "]", kJson);
  });

  http_->Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) {
    const LineKey line{HostOf(req.get_param_value("sn")), req.get_param_value("nic"), req.get_param_value("mode")};
    const base::Result<int64_t> from = IntParam(req, "from", 0);
    const base::Result<int64_t> to = IntParam(req, "to", std::numeric_limits<int64_t>::max());
    if (!from.ok()) return Fail(res, 400, from.message());
    if (!to.ok()) return Fail(res, 400, to.message());
    if (req.get_param_value("format") == "csv") {
      const auto records = store_.Records(line, *from, *to);
      if (!records.ok()) return Fail(res, FailStatus(), records.message());
      return Answer(req, res, RecordColumns(), RecordsJson(*records));
    }
    auto body = std::make_shared<std::string>("[");
    base::Status done = store_.EachRecord(line, *from, *to, [&body](const types::ExternalNicInfo& r) {
      if (body->size() > 1) *body += ',';
      AppendRecordJson(*body, r);
    });
    if (!done.ok()) return Fail(res, FailStatus(), done.message());
    *body += ']';
    // Sent from where it lies: a year of records is megabytes, which
    // set_content would copy.
    res.set_content_provider(body->size(), kJson, [body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, length);
    });
  });

  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    const auto lines = LineStatuses(store_, "", config_.verdict, config_.now());
    if (!lines.ok()) return Fail(res, FailStatus(), lines.message());
    res.set_content(Metrics(*lines), "text/plain; version=0.0.4; charset=utf-8");
  });

  // The page loads its scripts from here only.
  const auto page = [](const char* body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
      res.set_content(body, type);
    };
  };
  http_->Get("/", page(kDashboardPage, "text/html; charset=utf-8"));
  http_->Get("/dashboard.js", page(kDashboardScript, "text/javascript; charset=utf-8"));
  http_->Get("/chart.js", [this](const httplib::Request&, httplib::Response& res) {
    if (chartjs_.empty()) return Fail(res, 404, "chart.js not installed");
    res.set_content(chartjs_, "text/javascript; charset=utf-8");
  });
}

}  // namespace collector
