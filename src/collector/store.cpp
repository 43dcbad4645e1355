#include "collector/store.h"

#include <variant>

namespace collector {
namespace {

// One column per record key, named after it and quoted, since keys like
// "mode" are words of SQL.
std::string Columns() {
  std::string out;
  for (const types::ReportField& f : types::kReportFields) {
    if (!out.empty()) out += ", ";
    out += base::Sprintf("\"%s\"", f.key);
  }
  return out;
}

const char* SqlType(const types::ReportField& f) {
  if (std::holds_alternative<std::string types::ExternalNicInfo::*>(f.field)) return "TEXT NOT NULL";
  if (std::holds_alternative<int64_t types::ExternalNicInfo::*>(f.field)) return "BIGINT NOT NULL";
  return "DOUBLE PRECISION NOT NULL";
}

std::string CreateTable() {
  std::string sql = "CREATE TABLE IF NOT EXISTS records (";
  for (const types::ReportField& f : types::kReportFields) {
    if (&f != &types::kReportFields.front()) sql += ", ";
    sql += base::Sprintf("\"%s\" %s", f.key, SqlType(f));
  }
  return sql + ")";
}

std::string InsertRecord() {
  std::string marks;
  for (size_t i = 0; i < types::kReportFields.size(); ++i) marks += i == 0 ? "?" : ", ?";
  return "INSERT INTO records (" + Columns() + ") VALUES (" + marks + ")";
}

std::vector<Value> Params(const types::ExternalNicInfo& info) {
  std::vector<Value> params;
  params.reserve(types::kReportFields.size());
  for (const types::ReportField& f : types::kReportFields) {
    std::visit([&](auto member) { params.emplace_back(info.*member); }, f.field);
  }
  return params;
}

// Both engines hand back a whole-valued double column as a real, but SQLite
// may hand back an integer for a real column that holds a whole number.
template <typename T>
T As(const Value& v) {
  if (const auto* exact = std::get_if<T>(&v)) return *exact;
  if constexpr (std::is_arithmetic_v<T>) {
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<T>(*i);
    if (const auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
  }
  return T{};
}

types::ExternalNicInfo ToRecord(const Row& row) {
  types::ExternalNicInfo info;
  for (size_t i = 0; i < types::kReportFields.size(); ++i) {
    std::visit([&](auto member) { info.*member = As<std::remove_reference_t<decltype(info.*member)>>(row[i]); },
               types::kReportFields[i].field);
  }
  return info;
}

LineKey Key(const types::ExternalNicInfo& r) { return {r.SN, r.BindNIC, r.Mode}; }

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db) {
  for (const std::string& sql : {CreateTable(), std::string("CREATE INDEX IF NOT EXISTS records_line ON records "
                                                            "(\"sn\", \"bnic\", \"mode\", \"et\")"),
                                 std::string("CREATE INDEX IF NOT EXISTS records_et ON records (\"et\")")}) {
    if (auto done = db->Query(sql, {}); !done.ok()) return done.status();
  }
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

base::Status Store::Insert(const std::vector<types::ExternalNicInfo>& records) {
  if (records.empty()) return {};
  const std::string sql = InsertRecord();
  return db_->Transaction([&](Database& db) -> base::Status {
    for (const types::ExternalNicInfo& info : records) {
      if (auto done = db.Query(sql, Params(info)); !done.ok()) return done.status();
    }
    return {};
  });
}

base::Result<std::vector<Host>> Store::Hosts() {
  const auto rows = db_->Query(
      "SELECT \"sn\", COUNT(DISTINCT \"bnic\"), MAX(\"et\") FROM records GROUP BY \"sn\" ORDER BY \"sn\"", {});
  if (!rows.ok()) return rows.status();
  std::vector<Host> hosts;
  for (const Row& row : *rows) hosts.push_back({As<std::string>(row[0]), As<int64_t>(row[1]), As<int64_t>(row[2])});
  return hosts;
}

base::Result<std::vector<KeyedRecord>> Store::LastRecords(const std::string& sn) {
  const std::string columns = Columns();
  std::vector<KeyedRecord> records;
  base::Status done = db_->Each(
      "SELECT " + columns + " FROM (SELECT " + columns +
          ", ROW_NUMBER() OVER (PARTITION BY \"sn\", \"bnic\", \"mode\" ORDER BY \"et\" DESC) AS newest "
          "FROM records WHERE ? = '' OR \"sn\" = ?) AS latest WHERE newest = 1 "
          "ORDER BY \"sn\", \"bnic\", \"mode\"",
      {sn, sn}, [&records](const Row& row) {
        types::ExternalNicInfo r = ToRecord(row);
        records.push_back({Key(r), std::move(r)});
      });
  if (!done.ok()) return done;
  return records;
}

base::Status Store::EachRecordSince(const std::string& sn, int64_t since,
                                    const std::function<void(const LineKey&, const types::ExternalNicInfo&)>& each) {
  return db_->Each("SELECT " + Columns() + " FROM records WHERE (? = '' OR \"sn\" = ?) AND \"et\" >= ?",
                   {sn, sn, since}, [&each](const Row& row) {
                     const types::ExternalNicInfo r = ToRecord(row);
                     each(Key(r), r);
                   });
}

base::Result<std::vector<types::ExternalNicInfo>> Store::Records(const LineKey& line, int64_t from, int64_t to) {
  std::vector<types::ExternalNicInfo> records;
  base::Status done = EachRecord(line, from, to, [&records](const types::ExternalNicInfo& r) { records.push_back(r); });
  if (!done.ok()) return done;
  return records;
}

base::Status Store::EachRecord(const LineKey& line, int64_t from, int64_t to,
                               const std::function<void(const types::ExternalNicInfo&)>& each) {
  return db_->Each("SELECT " + Columns() +
                       " FROM records WHERE \"sn\" = ? AND \"bnic\" = ? AND \"mode\" = ? "
                       "AND \"et\" >= ? AND \"et\" <= ? ORDER BY \"et\"",
                   {line.sn, line.nic, line.mode, from, to}, [&each](const Row& row) { each(ToRecord(row)); });
}

base::Result<int64_t> Store::DeleteBefore(int64_t before) {
  const auto rows = db_->Query("DELETE FROM records WHERE \"et\" < ? RETURNING 1", {before});
  if (!rows.ok()) return rows.status();
  return static_cast<int64_t>(rows->size());
}

}  // namespace collector
