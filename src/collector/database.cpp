#include "collector/database.h"

#include "collector/postgres_database.h"
#include "collector/sqlite_database.h"

namespace collector {

// The same connection, for the body of a transaction that already holds it.
class SerialDatabase::InTransaction : public Database {
 public:
  explicit InTransaction(SerialDatabase& outer) : outer_(outer) {}
  base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    return outer_.Run(sql, params, sink);
  }
  base::Status Transaction(const std::function<base::Status(Database& db)>&) override {
    return base::Errorf("transactions do not nest");
  }

 private:
  SerialDatabase& outer_;
};

base::Result<std::vector<Row>> Database::Query(const std::string& sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  base::Status done = Each(sql, params, [&rows](const Row& row) { rows.push_back(row); });
  if (!done.ok()) return done;
  return rows;
}

base::Status SerialDatabase::Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) {
  const std::lock_guard lock(mu_);
  return Run(sql, params, sink);
}

base::Status SerialDatabase::Transaction(const std::function<base::Status(Database& db)>& body) {
  const std::lock_guard lock(mu_);
  const RowSink none = [](const Row&) {};
  if (base::Status begin = Run(BeginStatement(), {}, none); !begin.ok()) return begin;
  InTransaction inner(*this);
  base::Status done = body(inner);
  if (done.ok()) {
    done = Run("COMMIT", {}, none);
    if (done.ok()) return {};
  }
  (void)Run("ROLLBACK", {}, none);
  return done;
}

base::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target) {
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) return OpenPostgres(target);
  return OpenSqlite(target);
}

}  // namespace collector
