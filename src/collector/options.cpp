/*
 * Turns the command line into a checked Options. Flags declares the options with their defaults
 * and help texts; ParseOptions parses the arguments against that table, then converts and checks
 * the values one after another, and the first bad one ends it with an error, so a caller gets a
 * whole Options or none. WriteHelp prints from the same table, which keeps the help in step with
 * what is parsed.
 */
#include "collector/options.h"

#include <chrono>
#include <limits>
#include <variant>

#include "base/duration.h"
#include "base/file.h"
#include "base/text.h"
#include "cli/flag_set.h"
#include "cli/help.h"
#include "settings/defaults.h"
#include "netutil/host_port.h"

namespace collector {
namespace {

base::Result<int> ParsePort(const std::string& text) {
  // The order of the tests keeps std::stoi from throwing: it sees only one to five digits, which
  // fit an int, so 99999 is read and then refused as above 65535. Signs and spaces fail the digit
  // test, and 0 passes.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > 65535) {
    return base::Errorf("port must be 0 to 65535");
  }
  return std::stoi(text);
}

// A positive duration option, in whole seconds.
base::Result<std::chrono::seconds> ParseSpan(const char* name, const std::string& text) {
  const base::Result<std::chrono::nanoseconds> d = base::ParseDuration(text);
  if (!d.ok()) return base::Errorf("%s: %s", name, d.message().c_str());
  // The cast drops the fraction: 1.5 seconds become 1, while 0.9 become 0 and are refused by the
  // next test along with zero and negative spans.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*d);
  if (seconds.count() <= 0) return base::Errorf("%s %s: must be a second or more", name, text.c_str());
  return seconds;
}

// "48h" rather than "172800s": durations are written in hours at most.
std::string HoursText(std::chrono::seconds span) {
  // The cast drops a part of an hour, and ParseOptions reads this text back as the option's
  // default, so the defaults in ServerConfig must be whole hours: 90 minutes would turn into "1h".
  return std::to_string(std::chrono::duration_cast<std::chrono::hours>(span).count()) + "h";
}

// The token is the file's content without surrounding white space, so
// that one written by echo works; it is never part of an error.
base::Result<std::string> ReadToken(const std::string& file) {
  base::Result<std::string> text = base::ReadFile(file);
  if (!text.ok()) return base::Errorf("read-token-file: %s", text.message().c_str());
  // A view into `text`, hence the copy into a string of its own on return.
  const std::string_view token = base::TrimSpace(*text);
  // A file with nothing but white space is an error, not a token of no characters.
  if (token.empty()) return base::Errorf("read-token-file %s: empty", file.c_str());
  return std::string(token);
}

}  // namespace

std::string DefaultIngestPath() {
  const std::string url = settings::defaults::kReportUrl;
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return "/";
  // Without a query or fragment the count is npos less `path`, still far beyond the end, and
  // substr stops at the end of the text.
  return url.substr(path, url.find_first_of("?#", path) - path);
}

std::vector<cli::Flag> Flags() {
  // A default-made ServerConfig supplies many of the defaults below, so that they are set in one
  // place.
  const ServerConfig d;
  return {
      cli::StringFlag("listen", "127.0.0.1:8080",
                      "serve on `HOST:PORT` (IPv6 in brackets; port 0 picks a free port); give the address the "
                      "hosts of the fleet reach"),
      cli::StringFlag("db", kDefaultDb,
                      "where the records are kept: an SQLite file (`TARGET`), or a PostgreSQL server as a URL "
                      "postgresql://user@host/database"),
      cli::StringFlag("path", DefaultIngestPath(), "the `PATH` the reports are posted to"),
      cli::Int64Flag("max-body", static_cast<int64_t>(d.max_body),
                     "refuse a report body of more than `BYTES` with 413"),
      cli::Int64Flag("rate-limit", d.per_minute,
                     "reports accepted per source address per minute (`N`); more get 429; 0 for no limit"),
      cli::StringFlag("allow", "",
                      "the source networks served, comma-separated (`NETWORKS`, like 10.0.0.0/8,2001:db8::/32); "
                      "connections from others are closed before a byte is read; empty: every source"),
      cli::StringFlag("read-token-file", "",
                      "reading the dashboard, the API and /metrics needs the token in this `FILE`, as a bearer "
                      "token or a basic-auth password; empty: reads are open to every allowed source"),
      cli::StringFlag("trusted-proxy", "",
                      "reverse proxies (`NETWORKS`, comma-separated) whose X-Forwarded-For names the source that "
                      "--allow and --rate-limit judge; from any other peer the header is ignored"),
      cli::Float64Flag("share", d.verdict.share,
                       "a test \"meets\" its contract when its p95 (the NIC's, else the application's) reaches "
                       "this `SHARE` of the rate it targeted (ebw times ebwp percent), else it is \"short\""),
      cli::StringFlag("stale-after", HoursText(d.verdict.stale_after),
                      "a line that has not reported for this `DURATION` is \"stale\", whatever its last verdict"),
      cli::StringFlag("window", HoursText(d.verdict.window),
                      "beside its last verdict, each line counts its tests of this last `DURATION` that met the "
                      "contract"),
      cli::Int64Flag("retention-days", 0, "delete records older than `DAYS`, hourly; 0 keeps them all"),
      cli::StringFlag("chartjs", d.chartjs, "the Chart.js `FILE` the dashboard loads"),
      cli::BoolFlag("verbose", false, "log debug lines"),
      cli::WithAlias(cli::BoolFlag("help", false, "show this help"), "h"),
  };
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  cli::FlagSet set(Flags());
  if (base::Status s = set.Parse(args); !s.ok()) return s;
  Options o;
  o.help = set.Value<bool>("help");
  // Returns before the values are checked, so help is shown even beside a bad port or share; an
  // argument the parser itself refuses still fails above. The other fields keep their defaults, so
  // a caller must look at `help` first.
  if (o.help) return o;
  if (!set.Args().empty()) return base::Errorf("unexpected argument %s", set.Args().front().c_str());

  const std::string listen = set.Value<std::string>("listen");
  const base::Result<netutil::HostPort> hp = netutil::SplitHostPort(listen);
  if (!hp.ok()) return base::Errorf("listen %s: %s", listen.c_str(), hp.message().c_str());
  // An empty host means every IPv4 address of the machine.
  o.server.host = hp->host.empty() ? "0.0.0.0" : hp->host;
  const base::Result<int> port = ParsePort(hp->port);
  if (!port.ok()) return base::Errorf("listen %s: %s", listen.c_str(), port.message().c_str());
  o.server.port = *port;
  o.db = set.Value<std::string>("db");
  o.server.ingest_path = set.Value<std::string>("path");
  if (!o.server.ingest_path.starts_with("/")) {
    return base::Errorf("path %s: must start with /", o.server.ingest_path.c_str());
  }
  const int64_t max_body = set.Value<int64_t>("max-body");
  // Tested while still signed: cast to size_t, -1 would become the largest limit there is.
  if (max_body <= 0) return base::Errorf("max-body %lld: must be positive", static_cast<long long>(max_body));
  o.server.max_body = static_cast<size_t>(max_body);
  o.server.per_minute = set.Value<int64_t>("rate-limit");
  if (o.server.per_minute < 0) return base::Errorf("rate-limit: must be 0 or more");
  base::Result<AllowList> allow = AllowList::Parse(set.Value<std::string>("allow"));
  if (!allow.ok()) return allow.status();
  o.server.allow = std::move(*allow);
  base::Result<AllowList> proxies = AllowList::Parse(set.Value<std::string>("trusted-proxy"));
  // One parser reads both network lists, so the message gets the name of this option here.
  if (!proxies.ok()) return base::Errorf("trusted-proxy: %s", proxies.message().c_str());
  o.server.trusted_proxies = std::move(*proxies);
  // The file is read once, here; a later change to it does not reach this Options.
  if (const std::string file = set.Value<std::string>("read-token-file"); !file.empty()) {
    base::Result<std::string> token = ReadToken(file);
    if (!token.ok()) return token.status();
    o.server.read_token = std::move(*token);
  }
  o.server.verdict.share = set.Value<double>("share");
  // Put as a negated range so that NaN is refused too: it fails both comparisons, whereas a test
  // for "at most 0 or above 1" would let it through.
  if (!(o.server.verdict.share > 0 && o.server.verdict.share <= 1)) {
    return base::Errorf("share: must be above 0 and at most 1");
  }
  const base::Result<std::chrono::seconds> stale_after = ParseSpan("stale-after", set.Value<std::string>("stale-after"));
  if (!stale_after.ok()) return stale_after.status();
  o.server.verdict.stale_after = *stale_after;
  const base::Result<std::chrono::seconds> window = ParseSpan("window", set.Value<std::string>("window"));
  if (!window.ok()) return window.status();
  o.server.verdict.window = *window;
  o.retention_days = set.Value<int64_t>("retention-days");
  if (o.retention_days < 0) return base::Errorf("retention-days: must be 0 or more");
  // The sweep reckons in seconds: more days than that would overflow.
  constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / 86400;
  // The bound is 106751991167300 days. Times 86400 that makes 9223372036854720000, which is 55807
  // below the largest int64_t, so one more day would not fit.
  if (o.retention_days > kMaxDays) {
    return base::Errorf("retention-days %lld: must be at most %lld", static_cast<long long>(o.retention_days),
                        static_cast<long long>(kMaxDays));
  }
  o.server.chartjs = set.Value<std::string>("chartjs");
  o.verbose = set.Value<bool>("verbose");
  return o;
}

void WriteHelp(std::ostream& out) {
  cli::App app;
  app.name = "speedtest-collector";
  app.usage = "receives the reports of speedtest runs and shows each line against its contract";
  app.usage_text = "speedtest-collector [options]\n\n"
                   "Serves the report endpoint, a read API (/api/hosts, /api/lines, /api/records;\n"
                   "format=csv for CSV), Prometheus metrics (/metrics) and a dashboard (/).";
  cli::WriteProgramHelp(app, Flags(), {}, out);
}

}  // namespace collector
