// Collector throughput: report POSTs of 8 records each from 50 concurrent
// senders into an SQLite store, then the median time of the API's answer
// for one line's year of hourly records, then the fleet's views over a
// large history on SQLite and, when a server can be started, PostgreSQL.
// Prints one "name value" line per figure; bench/run.sh puts them in its
// table.
//
//   collector_bench [LINES RECORDS]     default 10000 lines, 10000000 records
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collector/postgres_cluster.h"
#include "collector/server.h"
#include "collector/store.h"
#include "collector/test_records.h"
#include "testing_util/temp_dir.h"
#include "types/external_nic_info.h"

namespace {

constexpr int kSenders = 50;
constexpr int kRecordsPerPost = 8;
constexpr auto kIngestFor = std::chrono::seconds(10);
constexpr int kHistoryHours = 8760;
constexpr int kHistoryQueries = 200;

using Clock = std::chrono::steady_clock;

constexpr int kFleetQueries = 20;
constexpr auto kFleetQueryBudget = std::chrono::seconds(60);
constexpr int kLinesPerHost = 4;

std::unique_ptr<collector::Store> OpenStore(const std::string& path) {
  auto db = collector::OpenDatabase(path);
  if (!db.ok()) throw std::runtime_error(db.message());
  auto store = collector::Store::Open(std::move(*db));
  if (!store.ok()) throw std::runtime_error(store.message());
  return std::move(*store);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records stored per second while every sender posts as fast as answered,
// each to lines of its own: sender s posts to host "SN<s>" when `hosts` is
// 0, else to hosts up to `hosts` in turn.
double Post(const collector::Server& server, const std::string& path, int64_t hosts, int64_t et) {
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> failed{0};
  const Clock::time_point end = Clock::now() + kIngestFor;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      httplib::Client client("127.0.0.1", server.port());
      for (int64_t post = 0; Clock::now() < end; ++post) {
        const int64_t host = hosts == 0 ? s : (post * kSenders + s) % hosts;
        std::vector<types::ExternalNicInfo> records;
        for (int line = 0; line < kRecordsPerPost; ++line) {
          records.push_back(collector::LineRecord("SN" + std::to_string(host), "ppp" + std::to_string(line % kLinesPerHost),
                                                  line < kLinesPerHost ? "tx" : "rx", et == 0 ? post : et));
        }
        const httplib::Result res = client.Post(path, types::MarshalReport(records).value(), "");
        if (res && res->status == 200) {
          stored += kRecordsPerPost;
        } else {
          ++failed;
          if (!res) std::cerr << "post failed: " << httplib::to_string(res.error()) << "\n";
        }
      }
    });
  }
  const Clock::time_point start = Clock::now();
  for (std::thread& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::cerr << "failed posts: " << failed << "\n";
  return static_cast<double>(stored) / seconds;
}

double Ingest(const std::string& dir) {
  const auto store = OpenStore(dir + "/ingest.db");
  collector::ServerConfig config;
  config.per_minute = 0;
  // The 50 senders stand for 50 hosts, each with an address of its own.
  config.max_per_source = config.max_connections;
  collector::Server server(*store, config, common::Logger());
  if (!server.Start().ok()) throw std::runtime_error("cannot start the collector");
  return Post(server, config.ingest_path, 0, 0);
}

// The SQL that fills the records table with `records` rows over `lines`
// lines (kLinesPerHost per host, all uploads), each line's tests an hour
// apart and its last ending at `now`, written in one statement on the
// server: posting them would take hours.
std::string SeedSql(bool postgres, int64_t lines, int64_t records, int64_t now) {
  const int64_t per_line = records / lines;
  const std::string l = base::Sprintf("(i %% %lld)", static_cast<long long>(lines));
  const std::string host = "'SN' || (" + l + base::Sprintf(" / %d)", kLinesPerHost);
  const std::string line = "'ppp' || (" + l + base::Sprintf(" %% %d)", kLinesPerHost);
  const std::string et = base::Sprintf("(%lld - (%lld - i / %lld) * 3600)", static_cast<long long>(now),
                                       static_cast<long long>(per_line - 1), static_cast<long long>(lines));
  const std::map<std::string, std::string> given = {
      {"f", "'bench'"}, {"mode", "'tx'"},      {"sn", host},         {"bnic", line},      {"snic", line},
      {"abw", "9e7"},   {"abw_95", "9.3e7"},   {"nbw", "9.2e7"},     {"nbw_95", "9.5e7"}, {"ebw", "1e8"},
      {"ebwp", "100"},  {"alr", "0.001"},      {"st", et + " - 60"}, {"et", et},          {"tt", "60"},
      {"tcca", "'cubic'"}, {"e", "'{}'"}};
  std::string columns, values;
  for (const types::ReportField& f : types::kReportFields) {
    columns += base::Sprintf("\"%s\", ", f.key);
    const auto it = given.find(f.key);
    const bool text = std::holds_alternative<std::string types::ExternalNicInfo::*>(f.field);
    values += (it != given.end() ? it->second : text ? "''" : "0") + ", ";
  }
  columns += "\"host\", \"line\"";
  values += host + ", " + line;
  const std::string count = std::to_string(per_line * lines);
  if (postgres) {
    return "INSERT INTO records (" + columns + ") SELECT " + values + " FROM generate_series(0, " + count +
           " - 1) AS n(i)";
  }
  return "INSERT INTO records (" + columns + ") WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < " + count + " - 1) SELECT " + values + " FROM n";
}

// Median milliseconds of GET `path`, over kFleetQueries requests or as many
// as kFleetQueryBudget allows (3 at least).
double MedianGet(httplib::Client& client, const std::string& path) {
  std::vector<double> ms;
  const Clock::time_point budget = Clock::now() + kFleetQueryBudget;
  while (ms.size() < 3 || (ms.size() < kFleetQueries && Clock::now() < budget)) {
    const Clock::time_point start = Clock::now();
    const httplib::Result res = client.Get(path);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) throw std::runtime_error("GET " + path + " failed");
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

// The fleet's views on `target`: a history of `records` records over
// `lines` lines, then the median /metrics and /api/lines, then the ingest
// rate while a reader asks for /metrics every second.
void Fleet(const std::string& name, const std::string& target, bool postgres, int64_t lines, int64_t records) {
  const int64_t now = UnixNow();
  {
    auto db = collector::OpenDatabase(target);
    if (!db.ok()) throw std::runtime_error(db.message());
    for (const char* table : {"records", "schema_version", "lines", "line_days"}) {
      if (auto dropped = (*db)->Exec(std::string("DROP TABLE IF EXISTS ") + table, {}); !dropped.ok()) {
        throw std::runtime_error(dropped.message());
      }
    }
    auto store = collector::Store::Open(std::move(*db));
    if (!store.ok()) throw std::runtime_error(store.message());
  }
  const Clock::time_point seeding = Clock::now();
  {
    auto db = collector::OpenDatabase(target);
    if (!db.ok()) throw std::runtime_error(db.message());
    if (auto seeded = (*db)->Exec(SeedSql(postgres, lines, records, now), {}); !seeded.ok()) {
      throw std::runtime_error(seeded.message());
    }
    // The records came in as into a database of the second schema; what the
    // later ones keep beside them is made by their migrations, as for an
    // upgraded collector.
    for (const char* sql : {"DROP TABLE IF EXISTS lines", "DROP TABLE IF EXISTS line_days",
                            "DROP TABLE IF EXISTS judged_share", "DELETE FROM schema_version",
                            "INSERT INTO schema_version (\"version\") VALUES (2)"}) {
      if (auto done = (*db)->Exec(sql, {}); !done.ok()) throw std::runtime_error(done.message());
    }
  }
  std::cerr << name << ": seeded in " << std::chrono::duration<double>(Clock::now() - seeding).count() << " s\n";
  const Clock::time_point opening = Clock::now();
  const auto store = OpenStore(target);
  std::cerr << name << ": opened in " << std::chrono::duration<double>(Clock::now() - opening).count() << " s\n";
  collector::ServerConfig config;
  config.per_minute = 0;
  // The 50 senders stand for 50 hosts, each with an address of its own.
  config.max_per_source = config.max_connections;
  collector::Server server(*store, config, common::Logger());
  if (!server.Start().ok()) throw std::runtime_error("cannot start the collector");
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(600));
  std::cout << name << "_metrics_median_ms " << MedianGet(client, "/metrics") << "\n";
  std::cout << name << "_lines_median_ms " << MedianGet(client, "/api/lines") << "\n";

  std::atomic<bool> posting{true};
  std::vector<double> polls;
  std::thread reader([&] {
    httplib::Client poller("127.0.0.1", server.port());
    poller.set_read_timeout(std::chrono::seconds(600));
    while (posting) {
      const Clock::time_point start = Clock::now();
      if (!poller.Get("/metrics")) break;
      polls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
  });
  std::cout << name << "_ingest_polled_records_per_second "
            << Post(server, config.ingest_path, lines / kLinesPerHost, now + 1) << "\n";
  posting = false;
  reader.join();
  std::cerr << name << ": " << polls.size() << " polls of /metrics while posting\n";
}

// Median milliseconds of /api/records over a year of hourly records.
double History(const std::string& dir) {
  const auto store = OpenStore(dir + "/history.db");
  std::vector<types::ExternalNicInfo> year;
  for (int h = 0; h < kHistoryHours; ++h) {
    year.push_back(collector::LineRecord("SN1", "ppp0", "tx", 1700000000 + h * 3600));
  }
  if (!store->Insert(year).ok()) throw std::runtime_error("cannot seed the history");
  collector::Server server(*store, {}, common::Logger());
  if (!server.Start().ok()) throw std::runtime_error("cannot start the collector");
  httplib::Client client("127.0.0.1", server.port());
  std::vector<double> ms;
  for (int q = 0; q < kHistoryQueries; ++q) {
    const Clock::time_point start = Clock::now();
    const httplib::Result res = client.Get("/api/records?sn=SN1&nic=ppp0&mode=tx");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200 || nlohmann::json::parse(res->body).size() != kHistoryHours) {
      throw std::runtime_error("wrong answer for the history");
    }
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t lines = argc > 2 ? std::atoll(argv[1]) : 10000;
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 10000000;
  testing_util::TempDir dir;
  std::cout << "ingest_records_per_second " << Ingest(dir.path()) << "\n";
  std::cout << "history_median_ms " << History(dir.path()) << "\n";
  std::cout.flush();
  Fleet("sqlite", dir.path() + "/fleet.db", false, lines, records);
  std::cout.flush();
  collector::PostgresCluster postgres;
  if (postgres.url().empty()) {
    std::cerr << "no PostgreSQL: " << postgres.why_not() << "\n";
  } else {
    Fleet("postgresql", postgres.url(), true, lines, records);
  }
  return 0;
}
