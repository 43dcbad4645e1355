#include "collector/postgres_database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace collector {
namespace {

// Type identifiers of the server's catalogue (pg_type.oid).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;
// Seconds a connection attempt may take unless the URL says otherwise: the
// attempt holds the connection's lock, so every request waits for it.
constexpr char kConnectTimeout[] = "5";

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
using Clock = std::chrono::steady_clock;

// The store's statements take `?`; libpq numbers its placeholders. None of
// the statements has a `?` inside a literal.
std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Parameters go as text; the server converts them to the column types.
std::optional<std::string> Text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return base::Sprintf("%.17g", *d);
  return std::nullopt;
}

Value Column(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate();
  const char* text = PQgetvalue(res, row, col);
  switch (PQftype(res, col)) {
    case kInt8:
    case kInt2:
    case kInt4:
      return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return std::strtod(text, nullptr);
    default:
      return std::string(text, static_cast<size_t>(PQgetlength(res, row, col)));
  }
}

// Whether a statement failed because the server went away: libpq may still
// call the connection good after reading the server's last words. Errors
// of libpq's own carry no SQL state; the server's own ones on its way down
// are of the classes 08 (connection) and 57P (shutting down).
bool Lost(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (state == nullptr) return true;
  const std::string_view s(state);
  return s.starts_with("08") || s.starts_with("57P");
}

// libpq's messages end in a line break; the log wants one line.
std::string Reason(const PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class PostgresDatabase : public SerialDatabase {
 public:
  PostgresDatabase(PGconn* conn, Reconnect reconnect)
      : conn_(conn, &PQfinish), reconnect_(reconnect), wait_(reconnect.first) {}

  bool Connected() const override { return connected_; }

 protected:
  base::Status Run(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      if (base::Status back = Connect(); !back.ok()) return back;
    }
    // A broken connection is noticed only when used. A statement outside a
    // transaction that found it broken before any row came is tried again
    // on a new one: a restarted server costs no request. Inside a
    // transaction the work is lost, and the caller hears so.
    const bool idle = PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
    bool delivered = false;
    bool lost = false;
    base::Status done = Stream(sql, params, sink, delivered, lost);
    if (done.ok() || !lost) return done;
    connected_ = false;
    if (!idle || delivered) return Unavailable(Reason(conn_.get()));
    if (base::Status back = Connect(); !back.ok()) return back;
    return Stream(sql, params, sink, delivered, lost);
  }

  int64_t Changed() override { return changed_; }

  // A lock of the whole database for the transaction's length, whichever
  // connection or collector asks: the key is the collector's own number.
  const char* ExclusiveStatement() const override { return "SELECT pg_advisory_xact_lock(7305418)"; }

 private:
  // Runs the statement in single-row mode, so that a long result reaches
  // `sink` row by row and is never held whole. Sets `lost` when it failed
  // for want of the server.
  base::Status Stream(const std::string& sql, const std::vector<Value>& params, const RowSink& sink,
                      bool& delivered, bool& lost) {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(params.size());
    for (const Value& v : params) texts.push_back(Text(v));
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
    // A statement with parameters is prepared once per connection: the
    // server would otherwise parse and plan it for every run, and an
    // ingest's statements of many rows cost more to plan than to run.
    const std::string* name = nullptr;
    if (!values.empty()) {
      if (base::Status prepared = Prepare(sql, name, lost); !prepared.ok()) return prepared;
    }
    const int sent = name != nullptr
                         ? PQsendQueryPrepared(conn_.get(), name->c_str(), static_cast<int>(values.size()),
                                               values.data(), nullptr, nullptr, 0)
                         : PQsendQueryParams(conn_.get(), Numbered(sql).c_str(), static_cast<int>(values.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0);
    if (sent == 0) {
      lost = true;
      return base::Errorf("postgresql: %s", Reason(conn_.get()).c_str());
    }
    PQsetSingleRowMode(conn_.get());
    base::Status failed;
    Row row;
    // Every result is taken, even after an error, so that the connection is
    // ready for the next statement.
    while (PGresult* raw = PQgetResult(conn_.get())) {
      const ResultPtr res(raw, &PQclear);
      const ExecStatusType status = PQresultStatus(res.get());
      if (status == PGRES_SINGLE_TUPLE) {
        row.resize(static_cast<size_t>(PQnfields(res.get())));
        for (size_t c = 0; c < row.size(); ++c) row[c] = Column(res.get(), 0, static_cast<int>(c));
        if (failed.ok()) sink(row);
        delivered = true;
      } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        changed_ = std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
      } else if (failed.ok()) {
        failed = base::Errorf("postgresql: %s", Reason(conn_.get()).c_str());
        lost = Lost(res.get());
      }
    }
    return failed;
  }

  // Sets `name` to the name of `sql` prepared on this connection, preparing
  // it first when new.
  base::Status Prepare(const std::string& sql, const std::string*& name, bool& lost) {
    if (const auto it = prepared_.find(sql); it != prepared_.end()) {
      name = &it->second;
      return {};
    }
    std::string fresh = "s" + std::to_string(prepared_.size());
    const ResultPtr res(PQprepare(conn_.get(), fresh.c_str(), Numbered(sql).c_str(), 0, nullptr), &PQclear);
    if (res == nullptr || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      lost = res == nullptr || Lost(res.get());
      return base::Errorf("postgresql: %s", Reason(conn_.get()).c_str());
    }
    name = &prepared_.emplace(sql, std::move(fresh)).first->second;
    return {};
  }

  // Connects again, unless the last attempt failed less than the back-off
  // ago.
  base::Status Connect() {
    const Clock::time_point now = Clock::now();
    if (now < next_try_) return Unavailable(last_reason_);
    PQreset(conn_.get());
    prepared_.clear();  // a new session knows none
    if (PQstatus(conn_.get()) == CONNECTION_OK) {
      connected_ = true;
      wait_ = reconnect_.first;
      return {};
    }
    connected_ = false;
    last_reason_ = Reason(conn_.get());
    next_try_ = now + wait_;
    wait_ = std::min(wait_ * 2, reconnect_.most);
    return Unavailable(last_reason_);
  }

  static base::Status Unavailable(const std::string& reason) {
    return base::Errorf("no connection to the database: %s", reason.c_str());
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  const Reconnect reconnect_;
  std::chrono::milliseconds wait_;
  Clock::time_point next_try_{};
  std::string last_reason_;
  // Read by Connected without the connection's lock.
  std::atomic<bool> connected_{true};
  int64_t changed_ = 0;
  // The statements prepared on the connection, by their text, and their
  // names.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace

base::Result<std::unique_ptr<Database>> OpenPostgres(const std::string& url, Reconnect reconnect) {
  // The URL is expanded after the time-out, so that its own wins.
  const char* const keys[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {kConnectTimeout, url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return base::Errorf("connect to postgresql: out of memory");
  // Notices like "relation already exists, skipping" are no news.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  auto db = std::make_unique<PostgresDatabase>(conn, reconnect);
  // libpq's reason names the host and port, never the password.
  if (PQstatus(conn) != CONNECTION_OK) return base::Errorf("connect to postgresql: %s", Reason(conn).c_str());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace collector
