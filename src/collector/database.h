// The narrow face of an SQL engine that the store's queries run on, so that
// SQLite and PostgreSQL answer the same statements. Statements take `?`
// placeholders. A Database is safe from many threads: each call holds the
// connection for its length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"

namespace collector {

using Value = std::variant<std::monostate, std::string, int64_t, double>;
using Row = std::vector<Value>;
// Receives each row of a result in turn; the row is not kept past the call.
using RowSink = std::function<void(const Row& row)>;

class Database {
 public:
  virtual ~Database() = default;

  // Runs one statement with `params` bound in order and hands each row to
  // `sink`, with integers as int64_t, reals as double, text as std::string
  // and NULL as std::monostate. A long result is never held whole. Fails
  // with a text that begins "no connection to the database" while the
  // database's server cannot be reached.
  virtual base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) = 0;

  // Each, for a statement that only reads, on a connection of its own where
  // the engine allows: it does not wait behind a transaction under way, and
  // sees what was committed before it began.
  virtual base::Status Read(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) {
    return Each(sql, params, sink);
  }

  // Each, with the rows collected.
  base::Result<std::vector<Row>> Query(const std::string& sql, const std::vector<Value>& params);

  // Runs one statement that returns no rows; returns how many rows it
  // inserted, changed or deleted.
  virtual base::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) = 0;

  // Runs `body` in one transaction: committed when it succeeds, rolled back
  // otherwise. `body` uses `db`, which must not be kept past the call.
  virtual base::Status Transaction(const std::function<base::Status(Database& db)>& body) = 0;

  // Transaction, where the bodies of all exclusive transactions on the
  // database, from every process, run one after another: for work that
  // must run once when several collectors share a database.
  virtual base::Status ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) = 0;

  // False from a statement that found the database's server gone until one
  // reaches it again; a file is always there.
  virtual bool Connected() const { return true; }
};

// A Database on one connection that runs one statement at a time: the
// locking and the transaction frame, around an engine's Run.
class SerialDatabase : public Database {
 public:
  base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) final;
  base::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) final;
  base::Status Transaction(const std::function<base::Status(Database& db)>& body) final;
  base::Status ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) final;

 protected:
  // REQUIRES: the connection's lock is held (the calls above take it).
  virtual base::Status Run(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) = 0;
  // The rows the last statement Run ran inserted, changed or deleted.
  // REQUIRES: the connection's lock is held.
  virtual int64_t Changed() = 0;
  virtual const char* BeginStatement() const { return "BEGIN"; }
  // Run first in an exclusive transaction; none when every transaction the
  // engine begins already excludes the others.
  virtual const char* ExclusiveStatement() const { return nullptr; }

 private:
  class InTransaction;
  base::Status Transact(const char* first, const std::function<base::Status(Database& db)>& body);
  base::Result<int64_t> RunExec(const std::string& sql, const std::vector<Value>& params);

  std::mutex mu_;
};

// How a Database whose server went away tries to connect again: not before
// `first` has passed since the last failure, each later wait twice the one
// before, up to `most`. Statements in the meantime fail at once.
struct Reconnect {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{5000};
};

// "postgresql://..." or "postgres://..." connects to PostgreSQL; anything
// else is the path of an SQLite file, created when missing. Two
// connections: one for Read, one for everything else.
base::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target, Reconnect reconnect = {});

}  // namespace collector
