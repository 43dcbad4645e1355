#include "collector/store.h"

#include <initializer_list>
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

// `rows` groups of `n` marks: the VALUES of a statement that writes `rows`
// rows at once.
std::string RowsOfMarks(size_t rows, size_t n) {
  const std::string one = "(" + Marks(n) + ")";
  std::string out;
  for (size_t r = 0; r < rows; ++r) out += (r == 0 ? "" : ", ") + one;
  return out;
}

constexpr size_t kKeyedFields = types::kReportFields.size() + 2;

std::string InsertRecords(size_t rows) {
  return "INSERT INTO records (" + KeyedColumns() + ") VALUES " + RowsOfMarks(rows, kKeyedFields);
}

// Each record becomes its line's last unless that ended later. The rows
// name each line once: PostgreSQL refuses a statement that changes a row
// twice.
std::string UpsertLines(size_t rows) {
  std::string set;
  for (const types::ReportField& f : types::kReportFields) {
    set += base::Sprintf("%s\"%s\" = excluded.\"%s\"", set.empty() ? "" : ", ", f.key, f.key);
  }
  return "INSERT INTO lines (" + KeyedColumns() + ") VALUES " + RowsOfMarks(rows, kKeyedFields) +
         " ON CONFLICT (\"host\", \"line\", \"mode\") DO UPDATE SET " + set +
         " WHERE excluded.\"et\" >= lines.\"et\"";
}

// Adds tests to their lines' days, each (line, day) named once.
std::string AddDays(size_t rows) {
  return "INSERT INTO line_days (\"host\", \"line\", \"mode\", \"day\", \"tests\", \"met\") VALUES " +
         RowsOfMarks(rows, 6) +
         " ON CONFLICT (\"host\", \"line\", \"mode\", \"day\") DO UPDATE SET \"tests\" = line_days.\"tests\" + "
         "excluded.\"tests\", \"met\" = line_days.\"met\" + excluded.\"met\"";
}

// The most rows one statement writes. Statements are made for 1, 2, 4 ...
// kMostRows rows, so that each engine prepares a few texts only, and a
// statement's parameters stay within both engines' limits.
constexpr size_t kMostRows = 64;

// Runs `sql(n)` over `rows` in statements of n rows, n a power of two, each
// row `width` values of `params` in turn.
base::Status InRows(Database& db, const std::function<std::string(size_t)>& sql, size_t width, size_t rows,
                    const std::vector<Value>& params) {
  size_t done = 0;
  while (done < rows) {
    size_t n = kMostRows;
    while (n > rows - done) n /= 2;
    const std::vector<Value> some(params.begin() + static_cast<ptrdiff_t>(done * width),
                                  params.begin() + static_cast<ptrdiff_t>((done + n) * width));
    if (auto written = db.Exec(sql(n), some); !written.ok()) return written.status();
    done += n;
  }
  return {};
}

// The UTC day of a Unix time, rounded down for times before 1970 too.
int64_t Day(int64_t unix) { return unix / 86400 - (unix % 86400 < 0 ? 1 : 0); }

int64_t Met(const types::ExternalNicInfo& r, double share) {
  return std::string_view(JudgeTest(r, share).verdict) == "meets" ? 1 : 0;
}

// Appends the values of a row of KeyedColumns.
void AppendParams(std::vector<Value>& params, const types::ExternalNicInfo& info) {
  for (const types::ReportField& f : types::kReportFields) {
    std::visit([&](auto member) { params.emplace_back(info.*member); }, f.field);
  }
  LineKey line = LineOf(info);
  params.emplace_back(std::move(line.sn));
  params.emplace_back(std::move(line.nic));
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
  std::vector<Value> params;
  params.reserve(days.size() * 6);
  for (const auto& [key, counts] : days) {
    const auto& [host, line, mode, day] = key;
    for (Value v : std::initializer_list<Value>{host, line, mode, day, counts.first, counts.second}) {
      params.push_back(std::move(v));
    }
  }
  if (base::Status done = InRows(tx, AddDays, 6, days.size(), params); !done.ok()) return done;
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
  // Group commit: the POSTs that arrive while a transaction is under way
  // wait for it, and the first of them then writes them all in one: on
  // PostgreSQL each commit waits for the disk, some milliseconds, and one
  // a POST would cap the ingest at a few hundred POSTs a second.
  Pending me{&records, {}, false};
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Pending*> batch;
    size_t count = 0;
    while (!queue_.empty() && (batch.empty() || count + queue_.front()->records->size() <= kMostPerTransaction)) {
      count += queue_.front()->records->size();
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    WriteBatch(batch, count);
    lock.lock();
    for (Pending* p : batch) p->done = true;
    writing_ = false;
    written_.notify_all();
  }
  return me.status;
}

void Store::WriteBatch(const std::vector<Pending*>& batch, size_t count) {
  std::vector<const types::ExternalNicInfo*> all;
  all.reserve(count);
  for (const Pending* p : batch) {
    for (const types::ExternalNicInfo& r : *p->records) all.push_back(&r);
  }
  const base::Status together = Write(all);
  for (Pending* p : batch) {
    if (together.ok() || batch.size() == 1) {
      p->status = together;
      continue;
    }
    // One POST's fault is its own: each is written again on its own.
    std::vector<const types::ExternalNicInfo*> own;
    for (const types::ExternalNicInfo& r : *p->records) own.push_back(&r);
    p->status = Write(own);
  }
}

base::Status Store::Write(const std::vector<const types::ExternalNicInfo*>& records) {
  // Each line's newest record, and the tests of each line's day. Ordered by
  // their keys, so that collectors that write the same lines at once take
  // the rows' locks in one order.
  using Key = std::tuple<std::string, std::string, std::string>;
  using DayKey = std::tuple<std::string, std::string, std::string, int64_t>;
  std::map<Key, const types::ExternalNicInfo*> newest;
  std::map<DayKey, std::pair<int64_t, int64_t>> days;
  std::vector<Value> rows;
  rows.reserve(records.size() * kKeyedFields);
  for (const types::ExternalNicInfo* r : records) {
    AppendParams(rows, *r);
    LineKey line = LineOf(*r);
    auto& [tests, met] = days[{line.sn, line.nic, line.mode, Day(r->EndTime)}];
    ++tests;
    met += Met(*r, share_);
    // A later record of the same end time wins, as it would in a POST of
    // its own.
    auto [it, added] = newest.try_emplace({std::move(line.sn), std::move(line.nic), std::move(line.mode)}, r);
    if (!added && r->EndTime >= it->second->EndTime) it->second = r;
  }
  std::vector<Value> lines;
  lines.reserve(newest.size() * kKeyedFields);
  for (const auto& [key, r] : newest) AppendParams(lines, *r);
  std::vector<Value> counts;
  counts.reserve(days.size() * 6);
  for (const auto& [key, count] : days) {
    const auto& [host, line, mode, day] = key;
    for (Value v : std::initializer_list<Value>{host, line, mode, day, count.first, count.second}) {
      counts.push_back(std::move(v));
    }
  }
  return db_->Transaction([&](Database& db) -> base::Status {
    if (base::Status done = InRows(db, InsertRecords, kKeyedFields, records.size(), rows); !done.ok()) return done;
    if (base::Status done = InRows(db, UpsertLines, kKeyedFields, newest.size(), lines); !done.ok()) return done;
    return InRows(db, AddDays, 6, days.size(), counts);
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
