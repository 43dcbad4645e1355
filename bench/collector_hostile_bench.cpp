// The collector under hostile clients: the built program, started afresh
// for each attack, while one client of an allowed source asks for
// /api/hosts and posts a valid report every 100 ms. The attacks:
//   slow     1,000 connections from 127.0.0.2, outside the allow-list:
//            half idle, half sending one header byte a second
//   nested   16 senders posting 1 MiB of "[[[[..." over and over
//   headers  one request of 60,000 headers of 1 KB and one 60 MB request
//            line without a line break, over and over
// Prints one "name value" line per figure: the peak resident size, the
// median and slowest /api/hosts answer (a failed one counts as its 5 s
// time-out), the GETs that failed, and the POSTs sent and stored.
//
//   collector_hostile_bench [SECONDS [COLLECTOR]]
// Each attack lasts 10 s by default; COLLECTOR is the program to attack,
// the built one by default.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "collector/options.h"
#include "collector/test_records.h"
#include "testing_util/running_program.h"
#include "testing_util/temp_dir.h"
#include "types/external_nic_info.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kProbeEvery = milliseconds(100);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr char kAttacker[] = "127.0.0.2";  // outside the allow-list
constexpr char kFlooder[] = "127.0.0.3";   // inside it, apart from the prober

// A connected TCP socket from `source` to 127.0.0.1:port, -1 on failure.
int Connect(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = from;
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // Sends give up now and then, so that the sender sees the attack end.
  const timeval limit{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends `text` until it is sent, the peer goes or `stop` is set.
void SendAll(int fd, const std::string& text, const std::atomic<bool>& stop) {
  size_t sent = 0;
  while (sent < text.size() && !stop) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
}

// Sends `request` over fresh connections, one after the other, until `stop`.
// Attackers bring their own processors: here, on the collector's host, the
// flood takes only what the collector leaves idle, or it would measure how
// the scheduler shares two cores among 16 busy threads.
void Flood(int port, const std::string& request, const std::atomic<bool>& stop) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  while (!stop) {
    const int fd = Connect(kFlooder, port);
    if (fd < 0) continue;
    SendAll(fd, request, stop);
    close(fd);
  }
}

void Slow(int port, const std::atomic<bool>& stop) {
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(kAttacker, port);
    if (fd < 0) continue;
    fds.push_back(fd);
    if (i % 2 == 1) send(fd, "GET /api/hosts HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
  }
  while (!stop) {
    for (size_t i = 1; i < fds.size(); i += 2) send(fds[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(milliseconds(100));
  }
  for (const int fd : fds) close(fd);
}

struct Figures {
  std::vector<double> hosts_ms;
  int hosts_failed = 0;
  int posts_sent = 0;
  int posts_stored = 0;
  long peak_rss_kb = 0;
};

long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
  }
  return 0;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The prober: GET /api/hosts and POST one record of a line of its own,
// each on a fresh connection, every kProbeEvery until `stop`.
void Probe(int port, const std::atomic<bool>& stop, Figures& f) {
  const std::string path = collector::DefaultIngestPath();
  while (!stop) {
    const Clock::time_point next = Clock::now() + kProbeEvery;
    httplib::Client get("127.0.0.1", port);
    get.set_connection_timeout(kProbeTimeout);
    get.set_read_timeout(kProbeTimeout);
    const Clock::time_point asked = Clock::now();
    const httplib::Result hosts = get.Get("/api/hosts");
    if (hosts && hosts->status == 200) {
      f.hosts_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    } else {
      ++f.hosts_failed;
      f.hosts_ms.push_back(std::chrono::duration<double, std::milli>(kProbeTimeout).count());
    }
    httplib::Client post("127.0.0.1", port);
    post.set_connection_timeout(kProbeTimeout);
    post.set_read_timeout(kProbeTimeout);
    const std::string nic = "p" + std::to_string(f.posts_sent++);
    post.Post(path, types::MarshalReport({collector::LineRecord("BENCH", nic, "tx", UnixNow())}).value(), "");
    std::this_thread::sleep_until(next);
  }
}

// Runs one attack of `attackers` threads against a fresh collector for `span`.
Figures Attack(const std::string& collector,
               const std::vector<std::function<void(int, const std::atomic<bool>&)>>& attackers,
               std::chrono::seconds span) {
  testing_util::TempDir dir;
  testing_util::RunningProgram program({collector, "--listen",
                                        "127.0.0.1:0", "--db", dir.path() + "/c.db", "--allow", "127.0.0.1,127.0.0.3"});
  const std::vector<std::string> lines = program.WaitLines(1, std::chrono::seconds(10));
  if (lines.empty()) throw std::runtime_error("the collector did not start: " + program.Err());
  const int port = std::stoi(lines[0].substr(lines[0].rfind(':') + 1));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& attacker : attackers) threads.emplace_back(attacker, port, std::cref(stop));
  Figures f;
  std::thread prober(Probe, port, std::cref(stop), std::ref(f));
  std::this_thread::sleep_for(span);
  stop = true;
  prober.join();
  for (std::thread& t : threads) t.join();

  // The attack is over: every POST sent should be there.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  const httplib::Result stored = client.Get("/api/lines?sn=BENCH");
  if (stored && stored->status == 200) {
    f.posts_stored = static_cast<int>(nlohmann::json::parse(stored->body).size());
  }
  f.peak_rss_kb = PeakRssKb(program.pid());
  program.Stop(SIGTERM, std::chrono::seconds(10));
  return f;
}

void Print(const std::string& name, Figures f) {
  std::sort(f.hosts_ms.begin(), f.hosts_ms.end());
  const double median = f.hosts_ms.empty() ? 0 : f.hosts_ms[f.hosts_ms.size() / 2];
  const double worst = f.hosts_ms.empty() ? 0 : f.hosts_ms.back();
  std::cout << name << "_peak_rss_mb " << f.peak_rss_kb / 1024.0 << "\n"
            << name << "_hosts_median_ms " << median << "\n"
            << name << "_hosts_max_ms " << worst << "\n"
            << name << "_hosts_failed " << f.hosts_failed << "\n"
            << name << "_posts_sent " << f.posts_sent << "\n"
            << name << "_posts_stored " << f.posts_stored << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds span(argc > 1 ? std::stoi(argv[1]) : 10);
  const std::string collector = argc > 2 ? argv[2] : std::string(SPEEDTEST_BIN_DIR) + "/speedtest-collector";
  const std::string path = collector::DefaultIngestPath();
  const std::string nested = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                             std::string(1 << 20, '[');
  std::string headers = "GET /api/hosts HTTP/1.1\r\nHost: x\r\n";
  const std::string header = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  for (int i = 0; i < 60000; ++i) headers += header;
  headers += "\r\n";
  const std::string request_line = "GET /" + std::string(60 << 20, 'a');

  Print("slow", Attack(collector, {Slow}, span));
  std::vector<std::function<void(int, const std::atomic<bool>&)>> nested_senders(
      16, [&](int port, const std::atomic<bool>& stop) { Flood(port, nested, stop); });
  Print("nested", Attack(collector, nested_senders, span));
  Print("headers", Attack(collector, {[&](int port, const std::atomic<bool>& stop) { Flood(port, headers, stop); },
                           [&](int port, const std::atomic<bool>& stop) { Flood(port, request_line, stop); }},
                          span));
  return 0;
}
