// Collector throughput: report POSTs of 8 records each from 50 concurrent
// senders into an SQLite store, then the median time of the API's answer
// for one line's year of hourly records. Prints one "name value" line per
// figure; bench/run.sh puts them in its table.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

std::unique_ptr<collector::Store> OpenStore(const std::string& path) {
  auto db = collector::OpenDatabase(path);
  if (!db.ok()) throw std::runtime_error(db.message());
  auto store = collector::Store::Open(std::move(*db));
  if (!store.ok()) throw std::runtime_error(store.message());
  return std::move(*store);
}

// Records stored per second while every sender posts as fast as answered.
double Ingest(const std::string& dir) {
  const auto store = OpenStore(dir + "/ingest.db");
  collector::ServerConfig config;
  config.per_minute = 0;
  collector::Server server(*store, config, common::Logger());
  if (!server.Start().ok()) throw std::runtime_error("cannot start the collector");
  std::atomic<int64_t> stored{0};
  std::atomic<int64_t> failed{0};
  const Clock::time_point end = Clock::now() + kIngestFor;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      httplib::Client client("127.0.0.1", server.port());
      for (int64_t post = 0; Clock::now() < end; ++post) {
        std::vector<types::ExternalNicInfo> records;
        for (int line = 0; line < kRecordsPerPost; ++line) {
          records.push_back(
              collector::LineRecord("SN" + std::to_string(s), "ppp" + std::to_string(line), "tx", post));
        }
        const httplib::Result res = client.Post(config.ingest_path, types::MarshalReport(records).value(), "");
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

int main() {
  testing_util::TempDir dir;
  std::cout << "ingest_records_per_second " << Ingest(dir.path()) << "\n";
  std::cout << "history_median_ms " << History(dir.path()) << "\n";
  return 0;
}
