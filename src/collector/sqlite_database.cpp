#include "collector/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

namespace collector {
namespace {

// How long a statement waits for a lock another process holds.
constexpr int kBusyTimeoutMs = 5000;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

class SqliteDatabase : public SerialDatabase {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db, &sqlite3_close) {}

 protected:
  // IMMEDIATE takes the file's write lock at once, so every transaction
  // already excludes those of other processes.
  const char* BeginStatement() const override { return "BEGIN IMMEDIATE"; }

  int64_t Changed() override { return sqlite3_changes64(db_.get()); }

  base::Status Run(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    base::Result<sqlite3_stmt*> prepared = Prepared(sql);
    if (!prepared.ok()) return prepared.status();
    sqlite3_stmt* raw = *prepared;
    // Ready for the next run however this one ends.
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_reset)> reset(raw, &sqlite3_reset);
    sqlite3_clear_bindings(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      if (base::Status s = Bind(raw, static_cast<int>(i + 1), params[i]); !s.ok()) return s;
    }
    Row row(static_cast<size_t>(sqlite3_column_count(raw)));
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = Column(raw, static_cast<int>(i));
      sink(row);
    }
    if (rc != SQLITE_DONE) return Error("step");
    return {};
  }

 private:
  // The statement of `sql`, prepared once: an ingest runs the same few
  // statements for every record, and preparing costs as much as running.
  // SQLite prepares a statement again by itself when the schema changes.
  base::Result<sqlite3_stmt*> Prepared(const std::string& sql) {
    if (const auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return Error("prepare");
    }
    return statements_.emplace(sql, Statement(raw, &sqlite3_finalize)).first->second.get();
  }

  base::Status Error(const char* what) const { return base::Errorf("sqlite %s: %s", what, sqlite3_errmsg(db_.get())); }

  base::Status Bind(sqlite3_stmt* stmt, int index, const Value& v) {
    int rc = SQLITE_OK;
    if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    return rc == SQLITE_OK ? base::Status() : Error("bind");
  }

  static Value Column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_NULL:
        return std::monostate();
      default:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }

  // Declared before the statements, so that they are finalized before it
  // closes.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_;
  std::unordered_map<std::string, Statement> statements_;
};

}  // namespace

base::Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path) {
  // The records are the fleet's: a new database is its owner's alone, and
  // SQLite gives its journal files the same mode. An existing file keeps
  // the mode its owner chose.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  // NOMUTEX: the connection has a lock of its own (SerialDatabase), so
  // SQLite's lock around every column read would only cost.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  auto db = std::make_unique<SqliteDatabase>(raw);
  if (rc != SQLITE_OK) {
    return base::Errorf("open %s: %s", path.c_str(), raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // WAL lets the dashboard read while a POST writes; NORMAL syncs at
  // checkpoints only, which WAL keeps consistent through a crash. A line's
  // history is read in one piece, so its pages are kept in memory (up to
  // 64 MiB) and mapped rather than copied.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-65536",
                             "PRAGMA mmap_size=268435456"}) {
    if (base::Status set = db->Each(pragma, {}, [](const Row&) {}); !set.ok()) {
      return base::Errorf("open %s: %s", path.c_str(), set.message().c_str());
    }
  }
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace collector
