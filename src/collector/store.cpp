#include "collector/store.h"

#include <charconv>
#include <map>
#include <optional>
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

// A lines row: KeyedColumns, then the line's tests per day and its short
// streak.
std::string LineRowColumns() { return KeyedColumns() + ", \"days\", \"short_streak\""; }

constexpr size_t kLineFields = kKeyedFields + 2;

// Each row's days and streak replace its line's; its record becomes the
// line's last unless that ended later. The rows name each line once:
// PostgreSQL refuses a statement that changes a row twice.
std::string UpsertLines(size_t rows) {
  std::string set = "\"days\" = excluded.\"days\", \"short_streak\" = excluded.\"short_streak\"";
  for (const types::ReportField& f : types::kReportFields) {
    set += base::Sprintf(", \"%s\" = CASE WHEN excluded.\"et\" >= lines.\"et\" THEN excluded.\"%s\" ELSE lines.\"%s\" END",
                         f.key, f.key, f.key);
  }
  return "INSERT INTO lines (" + LineRowColumns() + ") VALUES " + RowsOfMarks(rows, kLineFields) +
         " ON CONFLICT (\"host\", \"line\", \"mode\") DO UPDATE SET " + set;
}

// What the store keeps of the lines named by `rows` rows of host, line and
// direction. A join, not "IN (VALUES ...)", which SQLite answers by reading
// every line.
std::string SelectLines(size_t rows) {
  return "SELECT \"host\", \"line\", \"mode\", \"et\", \"days\", \"short_streak\" FROM (VALUES " +
         RowsOfMarks(rows, 3) +
         ") AS k JOIN lines ON \"host\" = k.column1 AND \"line\" = k.column2 AND \"mode\" = k.column3";
}

// The most rows one statement writes. Statements are made for 1, 2, 4 ...
// kMostRows rows, so that each engine prepares a few texts only, and a
// statement's parameters stay within both engines' limits.
constexpr size_t kMostRows = 64;

// Runs `sql(n)` over `rows` in statements of n rows, n a power of two, each
// row `width` values of `params` in turn; hands the rows they answer to
// `sink`.
base::Status InRows(Database& db, const std::function<std::string(size_t)>& sql, size_t width, size_t rows,
                    const std::vector<Value>& params, const RowSink& sink = [](const Row&) {}) {
  size_t done = 0;
  while (done < rows) {
    size_t n = kMostRows;
    while (n > rows - done) n /= 2;
    const std::vector<Value> some(params.begin() + static_cast<ptrdiff_t>(done * width),
                                  params.begin() + static_cast<ptrdiff_t>((done + n) * width));
    if (base::Status ran = db.Each(sql(n), some, sink); !ran.ok()) return ran;
    done += n;
  }
  return {};
}

// The UTC day of a Unix time, rounded down for times before 1970 too.
int64_t Day(int64_t unix) { return unix / 86400 - (unix % 86400 < 0 ? 1 : 0); }

// A line's tests and those that met the contract, by UTC day.
using Days = std::map<int64_t, std::pair<int64_t, int64_t>>;

// The lines row keeps a line's days as text, "day:tests:met" for each,
// oldest first, separated by spaces: one column whatever the window.
std::string DaysText(const Days& days) {
  std::string text;
  for (const auto& [day, counts] : days) {
    text += base::Sprintf("%s%lld:%lld:%lld", text.empty() ? "" : " ", static_cast<long long>(day),
                          static_cast<long long>(counts.first), static_cast<long long>(counts.second));
  }
  return text;
}

// Hands each day of DaysText's `text` to `each`.
void EachDay(std::string_view text, const std::function<void(int64_t day, int64_t tests, int64_t met)>& each) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    int64_t v[3] = {0, 0, 0};
    for (int64_t& n : v) {
      p = std::from_chars(p, end, n).ptr;
      if (p < end) ++p;  // the separator
    }
    each(v[0], v[1], v[2]);
  }
}

// What a line's records leave: its tests per day and short streak, as of
// its last record's end time.
struct Tally {
  Days days;
  int64_t short_streak = 0;
  std::optional<int64_t> last_et;

  // Counts `r`, judged at `share`. Records that end no earlier than the
  // last come after it; one that arrives older changes its day alone.
  void Add(const types::ExternalNicInfo& r, double share) {
    const std::string_view verdict = JudgeTest(r, share).verdict;
    auto& [tests, met] = days[Day(r.EndTime)];
    ++tests;
    met += verdict == "meets" ? 1 : 0;
    if (last_et && r.EndTime < *last_et) return;
    last_et = r.EndTime;
    short_streak = verdict == "short" ? short_streak + 1 : 0;
  }

  // Forgets the days no view of the window asks for: those before the
  // window that ends a day after the last test, as a record may end up to
  // a day after the time it is read at.
  void Trim(std::chrono::seconds window) {
    if (last_et) days.erase(days.begin(), days.lower_bound(Day(*last_et - window.count() - 86400)));
  }
};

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

// Appends the values of a lines row: `last`, then `tally`'s days and
// streak.
void AppendLine(std::vector<Value>& params, const types::ExternalNicInfo& last, const Tally& tally) {
  AppendParams(params, last);
  params.emplace_back(DaysText(tally.days));
  params.emplace_back(tally.short_streak);
}

// Makes the lines rows again from every record, judged at `share`, with
// their days kept for `window`.
base::Status Recount(Database& tx, double share, std::chrono::seconds window) {
  std::vector<Value> rows;
  size_t lines = 0;
  std::optional<KeyedRecord> last;
  Tally tally;
  const auto flush = [&] {
    tally.Trim(window);
    AppendLine(rows, last->record, tally);
    ++lines;
    tally = {};
  };
  base::Status read = tx.Each("SELECT " + KeyedColumns() + " FROM records ORDER BY \"host\", \"line\", \"mode\", \"et\"",
                              {}, [&](const Row& row) {
                                KeyedRecord k = ToKeyedRecord(row);
                                if (last && (k.line.sn != last->line.sn || k.line.nic != last->line.nic ||
                                             k.line.mode != last->line.mode)) {
                                  flush();
                                }
                                tally.Add(k.record, share);
                                last = std::move(k);
                              });
  if (!read.ok()) return read;
  if (last) flush();
  if (auto done = tx.Exec("DELETE FROM lines", {}); !done.ok()) return done.status();
  if (base::Status done = InRows(tx, UpsertLines, kLineFields, lines, rows); !done.ok()) return done;
  if (auto done = tx.Exec("DELETE FROM judged_share", {}); !done.ok()) return done.status();
  return tx.Exec("INSERT INTO judged_share (\"share\", \"window_seconds\") VALUES (?, ?)",
                 {share, static_cast<int64_t>(window.count())})
      .status();
}

// A row of LineColumns, with the tests of the days from `since_day` on.
LineSummary ToLineSummary(const Row& row, int64_t since_day) {
  KeyedRecord k = ToKeyedRecord(row);
  LineSummary line{std::move(k.line), std::move(k.record)};
  const auto* days = std::get_if<std::string>(&row[kKeyedFields]);
  EachDay(days == nullptr ? std::string_view() : *days, [&](int64_t day, int64_t tests, int64_t met) {
    if (day < since_day) return;
    line.tests += tests;
    line.met += met;
  });
  line.short_streak = As<int64_t>(row[kKeyedFields + 1]);
  return line;
}

}  // namespace

std::string HostOf(const std::string& sn) { return std::string(base::TrimSpace(sn)); }

LineKey LineOf(const types::ExternalNicInfo& r) {
  const std::string& nic = !r.BindNIC.empty() ? r.BindNIC : !r.BindIP.empty() ? r.BindIP : r.StatNIC;
  return {HostOf(r.SN), nic, r.Mode};
}

base::Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db, double share,
                                                 std::chrono::seconds window) {
  if (base::Status migrated = Migrate(*db); !migrated.ok()) return migrated;
  base::Status counted = db->ExclusiveTransaction([share, window](Database& tx) -> base::Status {
    const auto judged = tx.Query("SELECT \"share\", \"window_seconds\" FROM judged_share", {});
    if (!judged.ok()) return judged.status();
    if (judged->size() == 1 && As<double>((*judged)[0][0]) == share &&
        As<int64_t>((*judged)[0][1]) == window.count()) {
      return {};
    }
    return Recount(tx, share, window);
  });
  if (!counted.ok()) return counted;
  return std::unique_ptr<Store>(new Store(std::move(db), share, window));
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
  // Each line's records, ordered by their keys, so that collectors that
  // write the same lines at once take the rows' locks in one order.
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<const types::ExternalNicInfo*>> by_line;
  std::vector<Value> rows;
  rows.reserve(records.size() * kKeyedFields);
  for (const types::ExternalNicInfo* r : records) {
    AppendParams(rows, *r);
    LineKey line = LineOf(*r);
    by_line[{std::move(line.sn), std::move(line.nic), std::move(line.mode)}].push_back(r);
  }
  std::vector<Value> keys;
  keys.reserve(by_line.size() * 3);
  for (const auto& [key, unused] : by_line) {
    for (const std::string& part : {std::get<0>(key), std::get<1>(key), std::get<2>(key)}) keys.emplace_back(part);
  }
  // Exclusive: each line's days and streak are read, then written again,
  // and another collector on the database must not write between.
  return db_->ExclusiveTransaction([&](Database& db) -> base::Status {
    if (base::Status done = InRows(db, InsertRecords, kKeyedFields, records.size(), rows); !done.ok()) return done;
    std::map<Key, Tally> tallies;
    base::Status read = InRows(db, SelectLines, 3, by_line.size(), keys, [&tallies](const Row& row) {
      Tally& t = tallies[{As<std::string>(row[0]), As<std::string>(row[1]), As<std::string>(row[2])}];
      t.last_et = As<int64_t>(row[3]);
      EachDay(As<std::string>(row[4]), [&t](int64_t day, int64_t tests, int64_t met) { t.days[day] = {tests, met}; });
      t.short_streak = As<int64_t>(row[5]);
    });
    if (!read.ok()) return read;
    std::vector<Value> lines;
    lines.reserve(by_line.size() * kLineFields);
    for (auto& [key, line] : by_line) {
      // In the order they ended, so that the streak runs as the tests did;
      // of records that ended at once, the later to arrive wins, as it
      // would in a POST of its own.
      std::stable_sort(line.begin(), line.end(), [](const auto* a, const auto* b) { return a->EndTime < b->EndTime; });
      Tally& t = tallies[key];
      for (const types::ExternalNicInfo* r : line) t.Add(*r, share_);
      t.Trim(window_);
      AppendLine(lines, *line.back(), t);
    }
    return InRows(db, UpsertLines, kLineFields, by_line.size(), lines);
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

base::Status Store::ForgetDaysBefore(int64_t day) {
  // Exclusive, as an ingest writes the days it read.
  return db_->ExclusiveTransaction([day](Database& tx) -> base::Status {
    std::vector<Value> kept;
    base::Status read = tx.Each(
        "SELECT \"host\", \"line\", \"mode\", \"days\" FROM lines WHERE \"days\" <> ''", {}, [&](const Row& row) {
          Days days;
          EachDay(As<std::string>(row[3]), [&](int64_t d, int64_t tests, int64_t met) {
            if (d >= day) days[d] = {tests, met};
          });
          std::string text = DaysText(days);
          if (text == As<std::string>(row[3])) return;
          kept.emplace_back(std::move(text));
          for (size_t i = 0; i < 3; ++i) kept.push_back(row[i]);
        });
    if (!read.ok()) return read;
    for (size_t i = 0; i < kept.size(); i += 4) {
      if (auto done = tx.Exec("UPDATE lines SET \"days\" = ? WHERE \"host\" = ? AND \"line\" = ? AND \"mode\" = ?",
                              {kept.begin() + static_cast<ptrdiff_t>(i), kept.begin() + static_cast<ptrdiff_t>(i + 4)});
          !done.ok()) {
        return done.status();
      }
    }
    return {};
  });
}

base::Result<std::vector<LineSummary>> Store::Lines(const std::string& host, int64_t since) {
  std::vector<LineSummary> lines;
  // A fleet's lines, at once: growing the vector would move each record.
  base::Status counted = db_->Read("SELECT COUNT(*) FROM lines WHERE ? = '' OR \"host\" = ?", {host, host},
                                   [&lines](const Row& row) { lines.reserve(static_cast<size_t>(As<int64_t>(row[0]))); });
  if (!counted.ok()) return counted;
  base::Status done = db_->Read(
      "SELECT " + LineRowColumns() + " FROM lines WHERE ? = '' OR \"host\" = ? ORDER BY \"host\", \"line\", \"mode\"",
      {host, host}, [&lines, day = Day(since)](const Row& row) { lines.push_back(ToLineSummary(row, day)); });
  if (!done.ok()) return done;
  return lines;
}

base::Result<std::vector<KeyedRecord>> Store::LastRecords(const std::string& host) {
  base::Result<std::vector<LineSummary>> lines = Lines(host, 0);
  if (!lines.ok()) return lines.status();
  std::vector<KeyedRecord> records;
  records.reserve(lines->size());
  for (LineSummary& l : *lines) records.push_back({std::move(l.line), std::move(l.last)});
  return records;
}

base::Result<std::vector<LineCount>> Store::CountsSince(const std::string& host, int64_t since) {
  base::Result<std::vector<LineSummary>> lines = Lines(host, since);
  if (!lines.ok()) return lines.status();
  std::vector<LineCount> counts;
  for (LineSummary& l : *lines) {
    if (l.tests > 0) counts.push_back({std::move(l.line), l.tests, l.met});
  }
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
  // left is no longer shown, and the days swept leave the others' counts.
  if (auto done = db_->Exec("DELETE FROM lines WHERE \"et\" < ?", {before}); !done.ok()) return done.status();
  if (base::Status done = ForgetDaysBefore(Day(before)); !done.ok()) return done;
  return deleted;
}

}  // namespace collector
