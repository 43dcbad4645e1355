#include "collector/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "collector/postgres_cluster.h"
#include "collector/sqlite_database.h"
#include "collector/test_records.h"
#include "testing_util/temp_dir.h"

namespace collector {
namespace {

// Drops every table a collector makes, as if the database were new.
void DropTables(Database& db) {
  for (const char* table : {"records", "schema_version", "lines", "line_days", "judged_share"}) {
    ASSERT_TRUE(db.Exec(std::string("DROP TABLE IF EXISTS ") + table, {}).ok()) << table;
  }
}

// Every case runs on both engines, each a real one.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The server starts with the first case that needs it, so that a run of
  // the SQLite cases alone does not wait for it.
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (postgres_ == nullptr) postgres_ = new PostgresCluster();
      if (postgres_->url().empty()) GTEST_SKIP() << "PostgreSQL cannot start here: " << postgres_->why_not();
      auto db = OpenDatabase(Target());
      ASSERT_TRUE(db.ok()) << db.message();
      DropTables(**db);
    }
    auto db = OpenDatabase(Target());
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db));
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
  }

  // The database of this case's engine.
  std::string Target() const {
    return GetParam() == "postgresql" ? postgres_->url() : dir_.path() + "/collector.db";
  }

  static PostgresCluster* postgres_;
  testing_util::TempDir dir_;
  std::unique_ptr<Store> store_;
};

PostgresCluster* StoreTest::postgres_ = nullptr;

TEST_P(StoreTest, KeepsEveryFieldOfARecord) {
  types::ExternalNicInfo info = LineRecord("SN1", "ppp0", "tx", 1700000600);
  info.ID = "id";
  info.From = "agent";
  info.IPProto = "ipv6";
  info.Result = -3;
  info.BindIP = "2001:db8::1";
  info.BpsMdev = 0.125;
  info.BytesNicRecv = int64_t{1} << 50;
  ASSERT_TRUE(store_->Insert({info}).ok());
  const auto records = store_->Records({"SN1", "ppp0", "tx"}, 0, 2000000000);
  ASSERT_TRUE(records.ok()) << records.message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json((*records)[0]), nlohmann::ordered_json(info));
}

TEST_P(StoreTest, AnswersHostsLastRecordsAndRanges) {
  ASSERT_TRUE(store_->Insert({LineRecord("SN1", "ppp0", "tx", 100), LineRecord("SN1", "ppp0", "tx", 300, 50e6),
                              LineRecord("SN1", "ppp0", "rx", 200), LineRecord("SN1", "ppp1", "tx", 250),
                              LineRecord("SN2", "eth1", "rx", 400)})
                  .ok());

  const auto hosts = store_->Hosts();
  ASSERT_TRUE(hosts.ok()) << hosts.message();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].sn, "SN1");
  EXPECT_EQ((*hosts)[0].lines, 2);
  EXPECT_EQ((*hosts)[0].last_test, 300);

  const auto all = store_->LastRecords("");
  ASSERT_TRUE(all.ok()) << all.message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].line.mode, "rx");  // ordered by SN, NIC, direction
  EXPECT_EQ((*all)[1].record.EndTime, 300);
  EXPECT_EQ((*all)[1].record.NICBps95, 50e6);
  const auto one = store_->LastRecords("SN2");
  ASSERT_TRUE(one.ok()) << one.message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].line.nic, "eth1");

  const auto range = store_->Records({"SN1", "ppp0", "tx"}, 100, 299);
  ASSERT_TRUE(range.ok()) << range.message();
  ASSERT_EQ(range->size(), 1u);
  EXPECT_EQ((*range)[0].EndTime, 100);
}

TEST_P(StoreTest, DeletesRecordsBeforeATime) {
  ASSERT_TRUE(store_->Insert({LineRecord("SN1", "ppp0", "tx", 100), LineRecord("SN1", "ppp0", "tx", 200)}).ok());
  const auto deleted = store_->DeleteBefore(200);
  ASSERT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_EQ(*deleted, 1);
  const auto left = store_->Records({"SN1", "ppp0", "tx"}, 0, 1000);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].EndTime, 200);
}

// The fleet's views are kept by the ingest: a line's last record and its
// tests per day, counted again when the share changes, and swept with the
// records.
TEST_P(StoreTest, KeepsEachLinesLastRecordAndCounts) {
  constexpr int64_t kDay = 86400;
  ASSERT_TRUE(store_->Insert({LineRecord("SN1", "ppp0", "tx", 10 * kDay, 95e6),
                              LineRecord("SN1", "ppp0", "tx", 12 * kDay, 85e6),
                              LineRecord("SN1", "ppp0", "tx", 11 * kDay, 70e6)})  // arrives late
                  .ok());
  const struct {
    double share;
    int64_t since, tests, met;
  } cases[] = {{0.9, 10 * kDay, 3, 1}, {0.9, 11 * kDay + 1, 2, 0}, {0.8, 10 * kDay, 3, 2}, {0.5, 0, 3, 3}};
  for (const auto& c : cases) {
    auto db = OpenDatabase(Target());
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db), c.share);
    ASSERT_TRUE(store.ok()) << store.message();
    const auto last = (*store)->LastRecords("SN1");
    ASSERT_TRUE(last.ok()) << last.message();
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0].record.EndTime, 12 * kDay);
    const auto counts = (*store)->CountsSince("SN1", c.since);
    ASSERT_TRUE(counts.ok()) << counts.message();
    ASSERT_EQ(counts->size(), 1u) << "share " << c.share << " since " << c.since;
    EXPECT_EQ((*counts)[0].tests, c.tests) << "share " << c.share << " since " << c.since;
    EXPECT_EQ((*counts)[0].met, c.met) << "share " << c.share << " since " << c.since;
  }
  ASSERT_TRUE(store_->DeleteBefore(13 * kDay).ok());
  const auto last = store_->LastRecords("");
  ASSERT_TRUE(last.ok()) << last.message();
  EXPECT_TRUE(last->empty());
  const auto counts = store_->CountsSince("", 0);
  ASSERT_TRUE(counts.ok()) << counts.message();
  EXPECT_TRUE(counts->empty());
}

// A line's short streak, after each of a sequence of inserts (or of
// openings at another share): the tests in a row, up to the line's last,
// that fell short. Kinds: 's' short, 'm' meets, 'f' failed, 'n' no
// contract.
TEST_P(StoreTest, KeepsEachLinesShortStreak) {
  struct Step {
    std::vector<std::pair<int64_t, char>> batch;  // end time and kind of each record
    double share;                                 // when not 0, the store is opened again at it first
    int64_t streak;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"shorts in a row", {{{{1, 's'}}, 0, 1}, {{{2, 's'}}, 0, 2}, {{{3, 's'}}, 0, 3}}},
      {"a test that met ends it", {{{{1, 's'}, {2, 's'}}, 0, 2}, {{{3, 'm'}}, 0, 0}, {{{4, 's'}}, 0, 1}}},
      {"a failed test ends it", {{{{1, 's'}}, 0, 1}, {{{2, 'f'}}, 0, 0}}},
      {"a test without contract ends it", {{{{1, 's'}}, 0, 1}, {{{2, 'n'}}, 0, 0}}},
      {"a late short test leaves it", {{{{10, 's'}}, 0, 1}, {{{20, 'm'}}, 0, 0}, {{{15, 's'}}, 0, 0}}},
      {"a late met test leaves it", {{{{10, 's'}, {20, 's'}}, 0, 2}, {{{5, 'm'}}, 0, 2}}},
      {"one insert out of order runs by end time", {{{{1, 'm'}}, 0, 0}, {{{3, 's'}, {2, 's'}}, 0, 2}}},
      {"one insert ending on a test that met", {{{{3, 'm'}, {2, 's'}}, 0, 0}}},
      {"another share counts again", {{{{1, 's'}, {2, 's'}}, 0, 2}, {{}, 0.8, 0}, {{}, 0.9, 2}}},
  };
  const auto record = [](const std::string& nic, int64_t end, char kind) {
    types::ExternalNicInfo r = LineRecord("SN1", nic, "tx", end, kind == 's' ? 85e6 : 95e6, kind == 'n' ? 0 : 100e6);
    if (kind == 'f') r.Result = 1;
    return r;
  };
  std::unique_ptr<Store>& store = store_;
  const auto open = [&](double share) {
    store.reset();
    auto db = OpenDatabase(Target());
    ASSERT_TRUE(db.ok()) << db.message();
    auto opened = Store::Open(std::move(*db), share);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store = std::move(*opened);
  };
  for (const auto& c : cases) {
    open(0.9);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.share != 0) open(step.share);
      std::vector<types::ExternalNicInfo> batch;
      for (const auto& [end, kind] : step.batch) batch.push_back(record(c.name, end, kind));
      ASSERT_TRUE(store->Insert(batch).ok()) << c.name;
      const auto lines = store->Lines("SN1", 0);
      ASSERT_TRUE(lines.ok()) << lines.message();
      const auto it = std::find_if(lines->begin(), lines->end(), [&](const LineSummary& l) { return l.line.nic == c.name; });
      ASSERT_NE(it, lines->end()) << c.name;
      EXPECT_EQ(it->short_streak, step.streak) << c.name << ", step " << i + 1;
    }
  }
}

// A line's days are kept for the store's window before its last test, and
// counted again when the store is opened with another window.
TEST_P(StoreTest, KeepsTheDaysOfItsWindow) {
  constexpr int64_t kDay = 86400;
  std::vector<types::ExternalNicInfo> records;
  for (int64_t d = 1; d <= 10; ++d) records.push_back(LineRecord("SN1", "ppp0", "tx", d * kDay + 100));
  ASSERT_TRUE(store_->Insert(records).ok());
  const struct {
    int64_t window_days, since, tests;
  } cases[] = {{2, 0, 4}, {2, 9 * kDay, 2}, {7, 0, 9}, {30, 0, 10}, {1, 0, 3}};
  for (const auto& c : cases) {
    store_.reset();
    auto db = OpenDatabase(Target());
    ASSERT_TRUE(db.ok()) << db.message();
    auto store = Store::Open(std::move(*db), kDefaultShare, std::chrono::hours(24 * c.window_days));
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
    const auto lines = store_->Lines("SN1", c.since);
    ASSERT_TRUE(lines.ok()) << lines.message();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].tests, c.tests) << "window " << c.window_days << " days since " << c.since;
  }
}

// A sweep goes in batches, so that a POST waits for one batch at most, and
// the batches together delete what one statement would.
TEST_P(StoreTest, DeletesInBatches) {
  std::vector<types::ExternalNicInfo> records;
  for (int i = 0; i < 25; ++i) records.push_back(LineRecord("SN1", "ppp0", "tx", 100 + i));
  records.push_back(LineRecord("SN1", "ppp0", "tx", 500));
  ASSERT_TRUE(store_->Insert(records).ok());
  const auto deleted = store_->DeleteBefore(500, 10);
  ASSERT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_EQ(*deleted, 25);
  const auto left = store_->Records({"SN1", "ppp0", "tx"}, 0, 1000);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].EndTime, 500);
}

// Collectors behind a load balancer start at once on one database: each
// finds the schema made once and up to date.
TEST_P(StoreTest, CollectorsOpenOneDatabaseAtOnce) {
  store_.reset();
  for (int round = 0; round < 3; ++round) {
    {
      auto db = OpenDatabase(Target());
      ASSERT_TRUE(db.ok()) << db.message();
      DropTables(**db);
    }
    constexpr int kCollectors = 4;
    std::vector<base::Status> opened(kCollectors);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCollectors; ++i) {
      threads.emplace_back([&, i] {
        auto db = OpenDatabase(Target());
        if (!db.ok()) {
          opened[i] = db.status();
          return;
        }
        auto store = Store::Open(std::move(*db));
        opened[i] = store.ok() ? (*store)->Insert({LineRecord("SN1", "ppp" + std::to_string(i), "tx", 100)})
                               : store.status();
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCollectors; ++i) EXPECT_TRUE(opened[i].ok()) << "collector " << i << ": " << opened[i].message();
    auto db = OpenDatabase(Target());
    ASSERT_TRUE(db.ok()) << db.message();
    const auto versions = (*db)->Query("SELECT COUNT(*) FROM schema_version", {});
    ASSERT_TRUE(versions.ok()) << versions.message();
    EXPECT_EQ(std::get<int64_t>((*versions)[0][0]), 1);
  }
}

// A collector's first schema, as it created it: the records table with a
// column per report key, and its two indexes.
base::Status CreateFirstSchema(Database& db) {
  std::string table = "CREATE TABLE records (";
  std::string columns, marks;
  for (const types::ReportField& f : types::kReportFields) {
    const char* type = std::holds_alternative<std::string types::ExternalNicInfo::*>(f.field) ? "TEXT"
                       : std::holds_alternative<int64_t types::ExternalNicInfo::*>(f.field) ? "BIGINT"
                                                                                             : "DOUBLE PRECISION";
    table += base::Sprintf("%s\"%s\" %s NOT NULL", columns.empty() ? "" : ", ", f.key, type);
    columns += base::Sprintf("%s\"%s\"", columns.empty() ? "" : ", ", f.key);
    marks += marks.empty() ? "?" : ", ?";
  }
  for (const std::string& sql : {table + ")", std::string("CREATE INDEX records_line ON records (\"sn\", \"bnic\", "
                                                          "\"mode\", \"et\")"),
                                 std::string("CREATE INDEX records_et ON records (\"et\")")}) {
    if (auto done = db.Query(sql, {}); !done.ok()) return done.status();
  }
  types::ExternalNicInfo old = LineRecord("SN1\n", "", "rx", 100);
  old.BindIP = "192.0.2.10";
  std::vector<Value> values;
  for (const types::ReportField& f : types::kReportFields) {
    std::visit([&](auto member) { values.emplace_back(old.*member); }, f.field);
  }
  return db.Query("INSERT INTO records (" + columns + ") VALUES (" + marks + ")", values).status();
}

// An upgrade finds the records of the collector it replaces, and stores
// beside them.
TEST_P(StoreTest, OpensADatabaseMadeByTheFirstSchema) {
  store_.reset();
  auto db = OpenDatabase(Target());
  ASSERT_TRUE(db.ok()) << db.message();
  DropTables(**db);
  const base::Status created = CreateFirstSchema(**db);
  ASSERT_TRUE(created.ok()) << created.message();
  auto store = Store::Open(std::move(*db));
  ASSERT_TRUE(store.ok()) << store.message();
  const base::Status inserted = (*store)->Insert({LineRecord("SN1", "eth1", "tx", 200)});
  ASSERT_TRUE(inserted.ok()) << inserted.message();
  const auto last = (*store)->LastRecords("SN1");
  ASSERT_TRUE(last.ok()) << last.message();
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].line.nic, "192.0.2.10");
  EXPECT_EQ((*last)[0].line.sn, "SN1");
  EXPECT_EQ((*last)[0].record.SN, "SN1\n");
  EXPECT_EQ((*last)[1].line.nic, "eth1");
  // Opened again, it is already up to date.
  auto again = OpenDatabase(Target());
  ASSERT_TRUE(again.ok()) << again.message();
  auto reopened = Store::Open(std::move(*again));
  ASSERT_TRUE(reopened.ok()) << reopened.message();
}

TEST_P(StoreTest, ATransactionThatFailsLeavesNothing) {
  auto opened = OpenDatabase(Target());
  ASSERT_TRUE(opened.ok()) << opened.message();
  Database& db = **opened;
  ASSERT_TRUE(db.Query("DROP TABLE IF EXISTS scratch", {}).ok());
  ASSERT_TRUE(db.Query("CREATE TABLE scratch (x BIGINT)", {}).ok());
  const base::Status failed = db.Transaction([](Database& tx) -> base::Status {
    if (auto first = tx.Query("INSERT INTO scratch (x) VALUES (?)", {int64_t{1}}); !first.ok()) return first.status();
    return base::Errorf("second statement failed");
  });
  EXPECT_EQ(failed.message(), "second statement failed");
  const auto rows = db.Query("SELECT COUNT(*) FROM scratch", {});
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(std::get<int64_t>((*rows)[0][0]), 0);
}

// A read of the fleet's views does not wait for a POST's transaction: a
// scrape must not queue behind the writes.
TEST_P(StoreTest, ReadsDoNotWaitBehindATransaction) {
  auto opened = OpenDatabase(Target());
  ASSERT_TRUE(opened.ok()) << opened.message();
  Database& db = **opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS scratch (x BIGINT)", {}).ok());
  std::promise<void> inside, release;
  std::thread writer([&] {
    (void)db.Transaction([&](Database& tx) -> base::Status {
      (void)tx.Exec("INSERT INTO scratch (x) VALUES (1)", {});
      inside.set_value();
      release.get_future().wait();
      return base::Errorf("rolled back");
    });
  });
  inside.get_future().wait();
  auto read = std::async(std::launch::async, [&db] {
    return db.Read("SELECT COUNT(*) FROM scratch", {}, [](const Row&) {});
  });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  writer.join();
  EXPECT_TRUE(answered) << "the read waited for the transaction";
  EXPECT_TRUE(read.get().ok());
}

// Inserts from many threads at once are written together: none is lost,
// each line keeps its newest record whatever order they came in, the
// counts add up, and a batch that cannot be written fails on its own.
TEST_P(StoreTest, ConcurrentInsertsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPosts; ++p) {
        // Every thread posts to the shared line and to one of its own; the
        // shared line's records arrive out of order.
        const int64_t end = 1000 + (t % 2 == 0 ? p * kThreads + t : (kPosts - 1 - p) * kThreads + t);
        std::vector<types::ExternalNicInfo> records = {LineRecord("SN1", "shared", "tx", end),
                                                       LineRecord("SN1", "own" + std::to_string(t), "tx", end)};
        if (!store_->Insert(records).ok()) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  const auto shared = store_->Records({"SN1", "shared", "tx"}, 0, 1000000);
  ASSERT_TRUE(shared.ok()) << shared.message();
  EXPECT_EQ(shared->size(), static_cast<size_t>(kThreads * kPosts));
  const auto last = store_->LastRecords("SN1");
  ASSERT_TRUE(last.ok()) << last.message();
  ASSERT_EQ(last->size(), static_cast<size_t>(kThreads + 1));
  for (const KeyedRecord& k : *last) {
    if (k.line.nic == "shared") {
      EXPECT_EQ(k.record.EndTime, 1000 + kThreads * kPosts - 1);
    }
  }
  const auto counts = store_->CountsSince("SN1", 0);
  ASSERT_TRUE(counts.ok()) << counts.message();
  int64_t tests = 0;
  for (const LineCount& c : *counts) tests += c.tests;
  EXPECT_EQ(tests, 2 * kThreads * kPosts);
}

// A database that refuses every statement with a "poison" parameter, as
// an engine refuses a value.
class PoisonedDatabase : public Database {
 public:
  explicit PoisonedDatabase(std::unique_ptr<Database> db) : db_(std::move(db)), target_(db_.get()) {}
  base::Status Each(const std::string& sql, const std::vector<Value>& params, const RowSink& sink) override {
    if (Poisoned(params)) return base::Errorf("poisoned");
    return target_->Each(sql, params, sink);
  }
  base::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) override {
    if (Poisoned(params)) return base::Errorf("poisoned");
    return target_->Exec(sql, params);
  }
  base::Status Transaction(const std::function<base::Status(Database& db)>& body) override {
    return db_->Transaction([&](Database& tx) {
      PoisonedDatabase inner(tx);
      return body(inner);
    });
  }
  base::Status ExclusiveTransaction(const std::function<base::Status(Database& db)>& body) override {
    return db_->ExclusiveTransaction([&](Database& tx) {
      PoisonedDatabase inner(tx);
      return body(inner);
    });
  }

 private:
  explicit PoisonedDatabase(Database& tx) : target_(&tx) {}
  static bool Poisoned(const std::vector<Value>& params) {
    for (const Value& v : params) {
      if (const auto* s = std::get_if<std::string>(&v); s != nullptr && *s == "poison") return true;
    }
    return false;
  }
  std::unique_ptr<Database> db_;
  Database* target_;
};

// Inserts written together fail one by one: a POST that cannot be stored
// costs the others nothing.
TEST_P(StoreTest, AFailedInsertFailsAlone) {
  store_.reset();
  auto db = OpenDatabase(Target());
  ASSERT_TRUE(db.ok()) << db.message();
  auto store = Store::Open(std::make_unique<PoisonedDatabase>(std::move(*db)));
  ASSERT_TRUE(store.ok()) << store.message();
  constexpr int kThreads = 8;
  std::vector<base::Status> stored(kThreads * 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < 10; ++p) {
        types::ExternalNicInfo r = LineRecord("SN1", "ppp" + std::to_string(t), "tx", 1000 + p);
        if (p % 3 == 0) r.ID = "poison";
        stored[static_cast<size_t>(t * 10 + p)] = (*store)->Insert({r});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads * 10; ++i) {
    EXPECT_EQ(stored[static_cast<size_t>(i)].ok(), i % 10 % 3 != 0) << "insert " << i;
  }
  const auto kept = (*store)->Records({"SN1", "ppp0", "tx"}, 0, 1000000);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(kept->size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// A server that cannot be reached is named with libpq's reason, never with
// the password.
TEST(PostgresTest, SaysWhyItCannotConnect) {
  const struct {
    const char* url;
    const char* reason;
  } cases[] = {
      {"postgresql://speedtest:s3cret@127.0.0.1:1/speedtest", "Connection refused"},
      {"postgresql://speedtest:s3cret@/speedtest?host=/nonexistent", "No such file or directory"},
      {"postgresql://speedtest:s3cret@127.0.0.1:1/speedtest?sslmode=bogus", "invalid sslmode value"},
  };
  for (const auto& c : cases) {
    const auto db = OpenDatabase(c.url);
    ASSERT_FALSE(db.ok()) << "input: " << c.url;
    EXPECT_NE(db.message().find(c.reason), std::string::npos) << "input: " << c.url << "\nerror: " << db.message();
    EXPECT_EQ(db.message().find("s3cret"), std::string::npos) << "input: " << c.url << "\nerror: " << db.message();
  }
}

// Run by hand under the usual umask, a new database and its journal are
// still readable by their owner only.
TEST(SqliteTest, ANewDatabaseIsItsOwnersAlone) {
  testing_util::TempDir dir;
  const mode_t saved = umask(022);
  auto db = OpenSqlite(dir.path() + "/collector.db");
  umask(saved);
  ASSERT_TRUE(db.ok()) << db.message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x INTEGER)", {}).ok());
  for (const char* file : {"/collector.db", "/collector.db-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(SqliteTest, UsesWriteAheadLogging) {
  testing_util::TempDir dir;
  auto db = OpenSqlite(dir.path() + "/collector.db");
  ASSERT_TRUE(db.ok()) << db.message();
  const auto mode = (*db)->Query("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(std::get<std::string>((*mode)[0][0]), "wal");
}

}  // namespace
}  // namespace collector
