#include "collector/schema.h"

#include <string>
#include <variant>
#include <vector>

#include "types/external_nic_info.h"

namespace collector {
namespace {

const char* SqlType(const types::ReportField& f) {
  if (std::holds_alternative<std::string types::ExternalNicInfo::*>(f.field)) return "TEXT NOT NULL";
  if (std::holds_alternative<int64_t types::ExternalNicInfo::*>(f.field)) return "BIGINT NOT NULL";
  return "DOUBLE PRECISION NOT NULL";
}

// One column per record key, with its type. The report's keys never
// change, so neither do the tables made of them.
std::string ColumnDefinitions() {
  std::string sql;
  for (const types::ReportField& f : types::kReportFields) {
    if (&f != &types::kReportFields.front()) sql += ", ";
    sql += base::Sprintf("\"%s\" %s", f.key, SqlType(f));
  }
  return sql;
}

// Each line's newest record, as the records table holds them.
std::string FillLines() {
  const std::string columns = SqlColumns() + ", \"host\", \"line\"";
  return "INSERT INTO lines (" + columns + ") SELECT " + columns + " FROM (SELECT " + columns +
         ", ROW_NUMBER() OVER (PARTITION BY \"host\", \"line\", \"mode\" ORDER BY \"et\" DESC) AS newest "
         "FROM records) AS latest WHERE newest = 1";
}

// Migration n is element n - 1. Never change one that has shipped: add the
// next.
const std::vector<std::vector<std::string>>& Migrations() {
  static const std::vector<std::vector<std::string>> migrations = {
      // 1: the records. "IF NOT EXISTS", since collectors before schema
      // versions made the same table and indexes without recording it.
      {"CREATE TABLE IF NOT EXISTS records (" + ColumnDefinitions() + ")",
       "CREATE INDEX IF NOT EXISTS records_line ON records (\"sn\", \"bnic\", \"mode\", \"et\")",
       "CREATE INDEX IF NOT EXISTS records_et ON records (\"et\")"},
      // 2: the host and line each record is filed under (see LineOf); the
      // white space trimmed is HostOf's.
      {"ALTER TABLE records ADD COLUMN \"host\" TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE records ADD COLUMN \"line\" TEXT NOT NULL DEFAULT ''",
       "UPDATE records SET \"host\" = ltrim(rtrim(\"sn\", ' \t\n\v\f\r'), ' \t\n\v\f\r'), "
       "\"line\" = COALESCE(NULLIF(\"bnic\", ''), NULLIF(\"bip\", ''), \"snic\")",
       "DROP INDEX IF EXISTS records_line",
       "CREATE INDEX records_host_line ON records (\"host\", \"line\", \"mode\", \"et\")"},
      // 3: what the fleet's views read, kept by each ingest, so that they
      // cost the lines and not the history: each line's newest record, and
      // its tests and those that met the contract per UTC day, judged at
      // the share judged_share holds (the store counts them again when it
      // is opened with another).
      {"CREATE TABLE lines (" + ColumnDefinitions() +
           ", \"host\" TEXT NOT NULL, \"line\" TEXT NOT NULL, PRIMARY KEY (\"host\", \"line\", \"mode\"))",
       FillLines(),
       "CREATE TABLE line_days (\"host\" TEXT NOT NULL, \"line\" TEXT NOT NULL, \"mode\" TEXT NOT NULL, "
       "\"day\" BIGINT NOT NULL, \"tests\" BIGINT NOT NULL, \"met\" BIGINT NOT NULL, "
       "PRIMARY KEY (\"host\", \"line\", \"mode\", \"day\"))",
       "CREATE TABLE judged_share (\"share\" DOUBLE PRECISION NOT NULL)"},
      // 4: each line's tests per day move into its lines row (see
      // Store::Open), with its streak of short tests, so that the views
      // read one row a line; the store counts them at its next opening.
      {"ALTER TABLE lines ADD COLUMN \"days\" TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE lines ADD COLUMN \"short_streak\" BIGINT NOT NULL DEFAULT 0",
       "DROP TABLE line_days",
       "ALTER TABLE judged_share ADD COLUMN \"window_seconds\" BIGINT NOT NULL DEFAULT 0",
       "DELETE FROM judged_share"},
  };
  return migrations;
}

base::Result<int64_t> CurrentVersion(Database& db) {
  const auto rows = db.Query("SELECT MAX(\"version\") FROM schema_version", {});
  if (!rows.ok()) return rows.status();
  const int64_t* version = rows->empty() ? nullptr : std::get_if<int64_t>(&rows->front()[0]);
  return version == nullptr ? 0 : *version;
}

}  // namespace

std::string SqlColumns() {
  std::string out;
  for (const types::ReportField& f : types::kReportFields) {
    if (!out.empty()) out += ", ";
    out += base::Sprintf("\"%s\"", f.key);
  }
  return out;
}

base::Status Migrate(Database& db) {
  // Exclusive, since collectors that start at once would otherwise all
  // create the same tables and add the same columns.
  return db.ExclusiveTransaction([](Database& tx) -> base::Status {
    if (auto made = tx.Exec("CREATE TABLE IF NOT EXISTS schema_version (\"version\" BIGINT NOT NULL)", {});
        !made.ok()) {
      return made.status();
    }
    const base::Result<int64_t> version = CurrentVersion(tx);
    if (!version.ok()) return version.status();
    const auto latest = static_cast<int64_t>(Migrations().size());
    if (*version > latest) {
      return base::Errorf("the database's schema is version %lld, newer than this collector's %lld",
                          static_cast<long long>(*version), static_cast<long long>(latest));
    }
    if (*version == latest) return {};
    for (int64_t v = *version; v < latest; ++v) {
      for (const std::string& sql : Migrations()[static_cast<size_t>(v)]) {
        if (auto done = tx.Exec(sql, {}); !done.ok()) {
          return base::Errorf("schema migration %lld: %s", static_cast<long long>(v + 1), done.message().c_str());
        }
      }
    }
    if (auto done = tx.Exec("DELETE FROM schema_version", {}); !done.ok()) return done.status();
    return tx.Exec("INSERT INTO schema_version (\"version\") VALUES (?)", {latest}).status();
  });
}

}  // namespace collector
