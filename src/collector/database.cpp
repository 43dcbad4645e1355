#include "collector/database.h"

#include "collector/postgres_database.h"
#include "collector/sqlite_database.h"

namespace collector {

// The same connection, for the body of a transaction that already holds it.
class SerialDatabase::InTransaction : public Database {
 public:
  explicit InTransaction(SerialDatabase& outer) : outer_(outer) {}
  base::Result<std::vector<Row>> Query(const std::string& sql, const std::vector<Value>& params) override {
    return outer_.Run(sql, params);
  }
  base::Status Transaction(const std::function<base::Status(Database& db)>&) override {
    return base::Errorf("transactions do not nest");
  }

 private:
  SerialDatabase& outer_;
};

base::Result<std::vector<Row>> SerialDatabase::Query(const std::string& sql, const std::vector<Value>& params) {
  const std::lock_guard lock(mu_);
  return Run(sql, params);
}

base::Status SerialDatabase::Transaction(const std::function<base::Status(Database& db)>& body) {
  const std::lock_guard lock(mu_);
  if (auto begin = Run(BeginStatement(), {}); !begin.ok()) return begin.status();
  InTransaction inner(*this);
  base::Status done = body(inner);
  if (done.ok()) {
    const auto commit = Run("COMMIT", {});
    if (commit.ok()) return {};
    done = commit.status();
  }
  (void)Run("ROLLBACK", {});
  return done;
}

base::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target) {
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) return OpenPostgres(target);
  return OpenSqlite(target);
}

}  // namespace collector
