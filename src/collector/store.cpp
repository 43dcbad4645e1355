#include "collector/store.h"

#include <variant>

#include "collector/schema.h"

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

// The record's columns, then the line it is filed under.
std::string KeyedColumns() { return Columns() + ", \"host\", \"line\""; }

std::string InsertRecord() {
  std::string marks;
  for (size_t i = 0; i < types::kReportFields.size() + 2; ++i) marks += i == 0 ? "?" : ", ?";
  return "INSERT INTO records (" + KeyedColumns() + ") VALUES (" + marks + ")";
}

std::vector<Value> Params(const types::ExternalNicInfo& info) {
  std::vector<Value> params;
  params.reserve(types::kReportFields.size() + 2);
  for (const types::ReportField& f : types::kReportFields) {
    std::visit([&](auto member) { params.emplace_back(info.*member); }, f.field);
  }
  LineKey line = LineOf(info);
  params.emplace_back(std::move(line.sn));
  params.emplace_back(std::move(line.nic));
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

// A row of KeyedColumns.
KeyedRecord ToKeyedRecord(const Row& row) {
  types::ExternalNicInfo r = ToRecord(row);
  const size_t n = types::kReportFields.size();
  LineKey line{As<std::string>(row[n]), As<std::string>(row[n + 1]), r.Mode};
  return {std::move(line), std::move(r)};
}

}  // namespace

std::string HostOf(const std::string& sn) {
  constexpr char kSpace[] = " \t\n\v\f\r";
  const size_t first = sn.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return sn.substr(first, sn.find_last_not_of(kSpace) - first + 1);
}

LineKey LineOf(const types::ExternalNicInfo& r) {
  const std::string& nic = !r.BindNIC.empty() ? r.BindNIC : !r.BindIP.empty() ? r.BindIP : r.StatNIC;
  return {HostOf(r.SN), nic, r.Mode};
}

base::Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db) {
  if (base::Status migrated = Migrate(*db); !migrated.ok()) return migrated;
  return std::unique_ptr<Store>(new Store(std::move(db)));
}

base::Status Store::Insert(const std::vector<types::ExternalNicInfo>& records) {
  if (records.empty()) return {};
  const std::string sql = InsertRecord();
  return db_->Transaction([&](Database& db) -> base::Status {
    for (const types::ExternalNicInfo& info : records) {
      if (auto done = db.Exec(sql, Params(info)); !done.ok()) return done.status();
    }
    return {};
  });
}

base::Result<std::vector<Host>> Store::Hosts() {
  const auto rows = db_->Query(
      "SELECT \"host\", COUNT(DISTINCT \"line\"), MAX(\"et\") FROM records GROUP BY \"host\" ORDER BY \"host\"", {});
  if (!rows.ok()) return rows.status();
  std::vector<Host> hosts;
  for (const Row& row : *rows) hosts.push_back({As<std::string>(row[0]), As<int64_t>(row[1]), As<int64_t>(row[2])});
  return hosts;
}

base::Result<std::vector<KeyedRecord>> Store::LastRecords(const std::string& host) {
  const std::string columns = KeyedColumns();
  std::vector<KeyedRecord> records;
  base::Status done = db_->Each(
      "SELECT " + columns + " FROM (SELECT " + columns +
          ", ROW_NUMBER() OVER (PARTITION BY \"host\", \"line\", \"mode\" ORDER BY \"et\" DESC) AS newest "
          "FROM records WHERE ? = '' OR \"host\" = ?) AS latest WHERE newest = 1 "
          "ORDER BY \"host\", \"line\", \"mode\"",
      {host, host}, [&records](const Row& row) { records.push_back(ToKeyedRecord(row)); });
  if (!done.ok()) return done;
  return records;
}

base::Status Store::EachRecordSince(const std::string& host, int64_t since,
                                    const std::function<void(const LineKey&, const types::ExternalNicInfo&)>& each) {
  return db_->Each("SELECT " + KeyedColumns() + " FROM records WHERE (? = '' OR \"host\" = ?) AND \"et\" >= ?",
                   {host, host, since}, [&each](const Row& row) {
                     const KeyedRecord k = ToKeyedRecord(row);
                     each(k.line, k.record);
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
                       " FROM records WHERE \"host\" = ? AND \"line\" = ? AND \"mode\" = ? "
                       "AND \"et\" >= ? AND \"et\" <= ? ORDER BY \"et\"",
                   {line.sn, line.nic, line.mode, from, to}, [&each](const Row& row) { each(ToRecord(row)); });
}

base::Result<int64_t> Store::DeleteBefore(int64_t before, int64_t batch) {
  // A batch is the records up to the end time of the batch-th oldest, found
  // on the end time's index: the same statement on both engines, which name
  // their row identities differently. Records that share that end time go
  // in the same batch.
  const std::string sql =
      "DELETE FROM records WHERE \"et\" < ? AND \"et\" <= (SELECT MAX(\"et\") FROM (SELECT \"et\" FROM records "
      "WHERE \"et\" < ? ORDER BY \"et\" LIMIT ?) AS batch)";
  int64_t deleted = 0;
  for (;;) {
    const base::Result<int64_t> gone = db_->Exec(sql, {before, before, batch});
    if (!gone.ok()) return gone.status();
    deleted += *gone;
    if (*gone < batch) return deleted;
  }
}

}  // namespace collector
