#include "collector/postgres_database.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace collector {
namespace {

// Type identifiers of the server's catalogue (pg_type.oid).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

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

class PostgresDatabase : public SerialDatabase {
 public:
  explicit PostgresDatabase(PGconn* conn) : conn_(conn, &PQfinish) {}

 protected:
  base::Status Run(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(params.size());
    for (const Value& v : params) texts.push_back(Text(v));
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
    const ResultPtr res(PQexecParams(conn_.get(), Numbered(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0),
                        &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return base::Errorf("postgresql: %s", PQerrorMessage(conn_.get()));
    }
    changed_ = std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
    Row row(static_cast<size_t>(PQnfields(res.get())));
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      for (size_t c = 0; c < row.size(); ++c) row[c] = Column(res.get(), r, static_cast<int>(c));
      sink(row);
    }
    return {};
  }

  int64_t Changed() override { return changed_; }

  // A lock of the whole database for the transaction's length, whichever
  // connection or collector asks: the key is the collector's own number.
  const char* ExclusiveStatement() const override { return "SELECT pg_advisory_xact_lock(7305418)"; }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  int64_t changed_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Database>> OpenPostgres(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  // Notices like "relation already exists, skipping" are no news.
  if (conn != nullptr) PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  auto db = std::make_unique<PostgresDatabase>(conn);
  // The URL may carry a password, so the error names only the server's answer.
  if (base::Status ping = db->Each("SELECT 1", {}, [](const Row&) {}); !ping.ok()) {
    return base::Errorf("connect to postgresql: %s", ping.message().c_str());
  }
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace collector
