// The report records a collector keeps, on any Database: the schema, the
// ingest of a POST's records and the queries the API, the metrics and the
// dashboard ask. Safe from many threads, as its Database is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "collector/database.h"
#include "collector/verdict.h"
#include "types/external_nic_info.h"

namespace collector {

// A host that has reported, by its SN as HostOf gives it.
struct Host {
  std::string sn;
  int64_t lines = 0;      // distinct line names
  int64_t last_test = 0;  // the latest end time of its records, Unix seconds
};

// One line of a host in one direction, as LineOf names it.
struct LineKey {
  std::string sn;
  std::string nic;
  std::string mode;
};

// The host an SN names: the SN without leading or trailing white space,
// since the tool sends an SN file's content as it is, and a file written by
// echo ends in a line break.
std::string HostOf(const std::string& sn);

// The line a record is filed under: its host, its name and its direction
// ("mode"). The name is the NIC the test bound to ("bnic"), else the
// address ("bip": an upload bound by address names no NIC), else the
// statistics NIC ("snic"). A download bound by address reports none.
LineKey LineOf(const types::ExternalNicInfo& record);

// A record with the line it is filed under.
struct KeyedRecord {
  LineKey line;
  types::ExternalNicInfo record;
};

// A line's tests in a span of days, and those of them that met the
// contract.
struct LineCount {
  LineKey line;
  int64_t tests = 0;
  int64_t met = 0;
};

// What the store keeps of a line for the fleet's views.
struct LineSummary {
  LineKey line;
  types::ExternalNicInfo last;
  // Its tests that ended on the UTC day of the time asked for or later,
  // and those of them that met the contract.
  int64_t tests = 0;
  int64_t met = 0;
  // Its tests in a row, up to its last, that fell short of the contract
  // ("short" per JudgeTest); a record that arrives older than the line's
  // last leaves it as it is.
  int64_t short_streak = 0;
};

class Store {
 public:
  // Brings the schema up to date (see Migrate). Tests are judged at `share`
  // (see JudgeTest), and each line's tests per day are kept for `window`
  // before its last test; opened with another share or window than the
  // database's counts were made for, every record is counted again.
  static base::Result<std::unique_ptr<Store>> Open(std::unique_ptr<Database> db, double share = kDefaultShare,
                                                   std::chrono::seconds window = kDefaultWindow);

  // All of `records` or none. Inserts from many threads at once are written
  // together, in one transaction, in the order they came; each still
  // succeeds or fails on its own.
  base::Status Insert(const std::vector<types::ExternalNicInfo>& records);

  // The reads cost the lines, not the history: what they need is kept by
  // each Insert.
  base::Result<std::vector<Host>> Hosts();
  // Every line of `host`, or of all hosts when it is empty, ordered by host,
  // line name and direction, with its tests that ended on the UTC day of
  // `since` (Unix seconds) or later, within the store's window.
  base::Result<std::vector<LineSummary>> Lines(const std::string& host, int64_t since);
  // The last record of every line, of `host` or of all hosts when it is
  // empty, ordered by host, line name and direction.
  base::Result<std::vector<KeyedRecord>> LastRecords(const std::string& host);
  // The tests of every line of `host` (all hosts when empty) that ended on
  // the UTC day of `since` (Unix seconds) or later, as Lines counts them;
  // lines without such tests are left out.
  base::Result<std::vector<LineCount>> CountsSince(const std::string& host, int64_t since);
  // The line's records that ended within [from, to], oldest first.
  base::Result<std::vector<types::ExternalNicInfo>> Records(const LineKey& line, int64_t from, int64_t to);
  // The same records handed to `each` in turn, none held past its call: a
  // year of hourly tests is some 9,000 records.
  base::Status EachRecord(const LineKey& line, int64_t from, int64_t to,
                          const std::function<void(const types::ExternalNicInfo&)>& each);
  // Deletes the records that ended before `before` (Unix seconds), in
  // statements of about `batch` records each, so that an ingest waits
  // behind one batch at most; returns how many went.
  base::Result<int64_t> DeleteBefore(int64_t before, int64_t batch = kDeleteBatch);

  // Database::Connected of the store's database.
  bool Connected() const { return db_->Connected(); }
  // Whether the database answers a question now.
  base::Status Ping() { return db_->Read("SELECT 1", {}, [](const Row&) {}); }

  // On SQLite, of 500,000 records on a busy 2-core machine, a batch of 500
  // took 53 ms (median) and 105 ms at most; one of 2,000 took 121 ms.
  static constexpr int64_t kDeleteBatch = 500;
  // The most records written in one transaction, unless one Insert has more.
  static constexpr size_t kMostPerTransaction = 2000;

 private:
  // An Insert waiting for its records to be written.
  struct Pending {
    const std::vector<types::ExternalNicInfo>* records;
    base::Status status;
    bool done = false;
  };

  Store(std::unique_ptr<Database> db, double share, std::chrono::seconds window)
      : db_(std::move(db)), share_(share), window_(window) {}

  // Writes the records of `batch`, `count` in all, and sets each one's
  // status.
  void WriteBatch(const std::vector<Pending*>& batch, size_t count);
  // Drops the days before `day` from every line's counts.
  base::Status ForgetDaysBefore(int64_t day);
  // Writes `records` in one transaction.
  base::Status Write(const std::vector<const types::ExternalNicInfo*>& records);

  const std::unique_ptr<Database> db_;
  const double share_;
  const std::chrono::seconds window_;

  std::mutex mu_;
  std::condition_variable written_;
  std::deque<Pending*> queue_;  // guarded by mu_
  bool writing_ = false;        // guarded by mu_: an Insert is writing a batch
};

}  // namespace collector
