/*
 * Runs SQL for the collector over two connections to one database, one for statements and
 * transactions and one for reads. OpenDatabase picks the backend by the target's prefix for each
 * connection and joins them in a SplitDatabase. Within one SerialDatabase a mutex puts callers in
 * turn: the public methods take it, then call Run or RunExec, which expect it held. A transaction
 * keeps it from begin to commit or rollback and gives its body an InTransaction, which reaches the
 * same connection without locking.
 */
#include "collector/database.h"

#include "collector/postgres_database.h"
#include "collector/sqlite_database.h"

namespace collector {

// The same connection, for the body of a transaction that already holds it.
class SerialDatabase::InTransaction : public Database {
 public:
  explicit InTransaction(SerialDatabase& outer) : outer_(outer) {}
  // The body must use this object and not the outer database: Transact already holds mu_ on this
  // thread, and the outer Each would lock it again.
  base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    return outer_.Run(sql, params, sink);
  }
  base::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) override {
    return outer_.RunExec(sql, params);
  }
  // The body passed in is not run; if the enclosing body returns this error, its whole transaction
  // is rolled back.
  base::Status Transaction(const std::function<base::Status(Database& db)>&) override {
    return base::Errorf("transactions do not nest");
  }
  base::Status ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) override {
    return Transaction(body);
  }

 private:
  SerialDatabase& outer_;
};

namespace {

// Statements and transactions on one connection, reads on another: a read
// runs beside a transaction instead of after it. SQLite in WAL mode lets
// one file have readers beside its writer; PostgreSQL serves connections
// apart.
class SplitDatabase : public Database {
 public:
  SplitDatabase(std::unique_ptr<Database> writer, std::unique_ptr<Database> reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}

  base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    return writer_->Each(sql, params, sink);
  }
  base::Status Read(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    // Another connection sees only committed rows, so what an open transaction has written does
    // not show up here until it commits.
    return reader_->Each(sql, params, sink);
  }
  base::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) override {
    return writer_->Exec(sql, params);
  }
  base::Status Transaction(const std::function<base::Status(Database& db)>& body) override {
    return writer_->Transaction(body);
  }
  base::Status ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) override {
    return writer_->ExclusiveTransaction(body);
  }
  bool Connected() const override { return writer_->Connected() && reader_->Connected(); }

 private:
  const std::unique_ptr<Database> writer_;
  const std::unique_ptr<Database> reader_;
};

base::Result<std::unique_ptr<Database>> OpenConnection(const std::string& target, Reconnect reconnect) {
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) {
    return OpenPostgres(target, reconnect);
  }
  return OpenSqlite(target);
}

}  // namespace

base::Result<std::vector<Row>> Database::Query(const std::string& sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  base::Status done = Each(sql, params, [&rows](const Row& row) { rows.push_back(row); });
  // Rows gathered before a failure are dropped with it, so a caller cannot take a partial answer
  // for a whole one.
  if (!done.ok()) return done;
  return rows;
}

base::Status SerialDatabase::Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) {
  const std::lock_guard lock(mu_);
  return Run(sql, params, sink);
}

base::Result<int64_t> SerialDatabase::Exec(const std::string& sql, const std::vector<Value>& params) {
  const std::lock_guard lock(mu_);
  return RunExec(sql, params);
}

base::Result<int64_t> SerialDatabase::RunExec(const std::string& sql, const std::vector<Value>& params) {
  // Callers hold mu_ across both steps, so no other statement can come between the run and
  // Changed() and spoil the count.
  if (base::Status done = Run(sql, params, [](const Row&) {}); !done.ok()) return done;
  return Changed();
}

base::Status SerialDatabase::Transaction(const std::function<base::Status(Database& db)>& body) {
  return Transact(nullptr, body);
}

base::Status SerialDatabase::ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) {
  return Transact(ExclusiveStatement(), body);
}

base::Status SerialDatabase::Transact(const char* first, const std::function<base::Status(Database& db)>& body) {
  const std::lock_guard lock(mu_);
  const RowSink none = [](const Row&) {};
  if (base::Status begin = Run(BeginStatement(), {}, none); !begin.ok()) return begin;
  InTransaction inner(*this);
  // A null first marks a plain transaction; otherwise that statement runs inside the transaction,
  // ahead of the body, and its failure skips the body.
  base::Status done = first == nullptr ? base::Status() : Run(first, {}, none);
  if (done.ok()) done = body(inner);
  if (done.ok()) {
    done = Run("COMMIT", {}, none);
    if (done.ok()) return {};
  }
  (void)Run("ROLLBACK", {}, none);
  // The rollback's own status is dropped so that the caller learns the earlier failure, be it of
  // the first statement, the body or the commit.
  return done;
}

base::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target, Reconnect reconnect) {
  base::Result<std::unique_ptr<Database>> writer = OpenConnection(target, reconnect);
  if (!writer.ok()) return writer;
  base::Result<std::unique_ptr<Database>> reader = OpenConnection(target, reconnect);
  if (!reader.ok()) return reader;
  return std::unique_ptr<Database>(std::make_unique<SplitDatabase>(std::move(*writer), std::move(*reader)));
}

}  // namespace collector
