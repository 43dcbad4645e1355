#include "collector/store.h"

#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/text.h"
#include "collector/schema.h"
#include "collector/verdict.h"

namespace collector {
namespace {

// The record's columns, then the line it is filed under.
std::string KeyedColumns() { return SqlColumns() + ", \"host\", \"line\""; }

std::string Marks(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

std::string InsertRecord() {
  return "INSERT INTO records (" + KeyedColumns() + ") VALUES (" + Marks(types::kReportFields.size() + 2) + ")";
}

// The record becomes its line's last unless that ended later.
std::string UpsertLine() {
  std::string set;
  for (const types::ReportField& f : types::kReportFields) {
    set += base::Sprintf("%s\"%s\" = excluded.\"%s\"", set.empty() ? "" : ", ", f.key, f.key);
  }
  return "INSERT INTO lines (" + KeyedColumns() + ") VALUES (" + Marks(types::kReportFields.size() + 2) +
         ") ON CONFLICT (\"host\", \"line\", \"mode\") DO UPDATE SET " + set +
         " WHERE excluded.\"et\" >= lines.\"et\"";
}

constexpr char kCountDay[] =
    "INSERT INTO line_days (\"host\", \"line\", \"mode\", \"day\", \"tests\", \"met\") VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (\"host\", \"line\", \"mode\", \"day\") DO UPDATE SET \"tests\" = line_days.\"tests\" + "
    "excluded.\"tests\", \"met\" = line_days.\"met\" + excluded.\"met\"";

// The UTC day of a Unix time, rounded down for times before 1970 too.
int64_t Day(int64_t unix) { return unix / 86400 - (unix % 86400 < 0 ? 1 : 0); }

int64_t Met(const types::ExternalNicInfo& r, double share) {
  return std::string_view(JudgeTest(r, share).verdict) == "meets" ? 1 : 0;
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

// Counts every record again into line_days, judged at `share`.
base::Status CountDays(Database& tx, double share) {
  using Key = std::tuple<std::string, std::string, std::string, int64_t>;
  std::map<Key, std::pair<int64_t, int64_t>> days;
  base::Status read = tx.Each("SELECT " + KeyedColumns() + " FROM records", {}, [&](const Row& row) {
    const KeyedRecord k = ToKeyedRecord(row);
    auto& [tests, met] = days[{k.line.sn, k.line.nic, k.line.mode, Day(k.record.EndTime)}];
    ++tests;
    met += Met(k.record, share);
  });
  if (!read.ok()) return read;
  if (auto done = tx.Exec("DELETE FROM line_days", {}); !done.ok()) return done.status();
  for (const auto& [key, counts] : days) {
    const auto& [host, line, mode, day] = key;
    if (auto done = tx.Exec(kCountDay, {host, line, mode, day, counts.first, counts.second}); !done.ok()) {
      return done.status();
    }
  }
  if (auto done = tx.Exec("DELETE FROM judged_share", {}); !done.ok()) return done.status();
  return tx.Exec("INSERT INTO judged_share (\"share\") VALUES (?)", {share}).status();
}

}  // namespace

std::string HostOf(const std::string& sn) { return std::string(base::TrimSpace(sn)); }

LineKey LineOf(const types::ExternalNicInfo& r) {
  const std::string& nic = !r.BindNIC.empty() ? r.BindNIC : !r.BindIP.empty() ? r.BindIP : r.StatNIC;
  return {HostOf(r.SN), nic, r.Mode};
}

base::Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db, double share) {
  if (base::Status migrated = Migrate(*db); !migrated.ok()) return migrated;
  base::Status counted = db->ExclusiveTransaction([share](Database& tx) -> base::Status {
    const auto judged = tx.Query("SELECT \"share\" FROM judged_share", {});
    if (!judged.ok()) return judged.status();
    if (judged->size() == 1 && As<double>((*judged)[0][0]) == share) return {};
    return CountDays(tx, share);
  });
  if (!counted.ok()) return counted;
  return std::unique_ptr<Store>(new Store(std::move(db), share));
}

base::Status Store::Insert(const std::vector<types::ExternalNicInfo>& records) {
  if (records.empty()) return {};
  const std::string insert = InsertRecord();
  const std::string upsert = UpsertLine();
  return db_->Transaction([&](Database& db) -> base::Status {
    for (const types::ExternalNicInfo& info : records) {
      const std::vector<Value> params = Params(info);
      if (auto done = db.Exec(insert, params); !done.ok()) return done.status();
      if (auto done = db.Exec(upsert, params); !done.ok()) return done.status();
      const LineKey line = LineOf(info);
      if (auto done = db.Exec(kCountDay, {line.sn, line.nic, line.mode, Day(info.EndTime), int64_t{1}, Met(info, share_)});
          !done.ok()) {
        return done.status();
      }
    }
    return {};
  });
}

base::Result<std::vector<Host>> Store::Hosts() {
  std::vector<Host> hosts;
  base::Status done = db_->Read(
      "SELECT \"host\", COUNT(DISTINCT \"line\"), MAX(\"et\") FROM lines GROUP BY \"host\" ORDER BY \"host\"", {},
      [&hosts](const Row& row) {
        hosts.push_back({As<std::string>(row[0]), As<int64_t>(row[1]), As<int64_t>(row[2])});
      });
  if (!done.ok()) return done;
  return hosts;
}

base::Result<std::vector<KeyedRecord>> Store::LastRecords(const std::string& host) {
  std::vector<KeyedRecord> records;
  base::Status done = db_->Read("SELECT " + KeyedColumns() +
                                    " FROM lines WHERE ? = '' OR \"host\" = ? ORDER BY \"host\", \"line\", \"mode\"",
                                {host, host}, [&records](const Row& row) { records.push_back(ToKeyedRecord(row)); });
  if (!done.ok()) return done;
  return records;
}

base::Result<std::vector<LineCount>> Store::CountsSince(const std::string& host, int64_t since) {
  std::vector<LineCount> counts;
  base::Status done = db_->Read(
      "SELECT \"host\", \"line\", \"mode\", SUM(\"tests\"), SUM(\"met\") FROM line_days "
      "WHERE (? = '' OR \"host\" = ?) AND \"day\" >= ? GROUP BY \"host\", \"line\", \"mode\"",
      {host, host, Day(since)}, [&counts](const Row& row) {
        counts.push_back({{As<std::string>(row[0]), As<std::string>(row[1]), As<std::string>(row[2])},
                          As<int64_t>(row[3]),
                          As<int64_t>(row[4])});
      });
  if (!done.ok()) return done;
  return counts;
}

base::Result<std::vector<types::ExternalNicInfo>> Store::Records(const LineKey& line, int64_t from, int64_t to) {
  std::vector<types::ExternalNicInfo> records;
  base::Status done = EachRecord(line, from, to, [&records](const types::ExternalNicInfo& r) { records.push_back(r); });
  if (!done.ok()) return done;
  return records;
}

base::Status Store::EachRecord(const LineKey& line, int64_t from, int64_t to,
                               const std::function<void(const types::ExternalNicInfo&)>& each) {
  return db_->Read("SELECT " + SqlColumns() +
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
    if (*gone < batch) break;
  }
  // What the fleet's views keep goes too: a line none of whose records is
  // left is no longer shown.
  for (const auto& [trim, param] : {std::pair<const char*, int64_t>{"DELETE FROM lines WHERE \"et\" < ?", before},
                                   {"DELETE FROM line_days WHERE \"day\" < ?", Day(before)}}) {
    if (auto done = db_->Exec(trim, {param}); !done.ok()) return done.status();
  }
  return deleted;
}

}  // namespace collector
