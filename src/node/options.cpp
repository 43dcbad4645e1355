/*
 * Turns the program's arguments into checked Options and writes the help from the same flag table.
 * ParseOptions lets a FlagSet built from Flags() take the arguments apart, then passes the values
 * that have limits through small parsers, which return either the value in the unit Options keeps
 * or an error naming the flag and what was given. The first error ends the parse, so a caller gets
 * complete Options or none. Default texts such as that of bs go through the same parsers as typed
 * ones.
 */
#include "node/options.h"

#include <cstdint>
#include <variant>

#include "base/duration.h"
#include "cli/flag.h"
#include "cli/help.h"
#include "cli/flag_set.h"

namespace node {
namespace {

// "3 s", "2 minutes": how the help words the timeouts.
std::string Seconds(std::chrono::milliseconds d) { return base::Sprintf("%g s", static_cast<double>(d.count()) / 1000); }
std::string Minutes(std::chrono::milliseconds d) {
  // %g drops trailing zeros: 120000 ms reads "2 minutes", 90000 ms "1.5 minutes".
  return base::Sprintf("%g minutes", static_cast<double>(d.count()) / 60000);
}

// Every tcpsafe connection holds one block in memory.
constexpr int64_t kMaxBlockBytes = 64 << 20;

// A size text of at least one byte; bits beyond whole bytes are dropped.
base::Result<size_t> ParseBlock(const std::string& text) {
  const base::Result<units::Size> size = units::ParseSize(text);
  if (!size.ok()) return base::Errorf("bs %s: %s", text.c_str(), size.message().c_str());
  // Sizes are counted in bits: 32KB is 256000 bits, hence 32000 bytes, while a size of 7 bits
  // comes to 0 bytes and is refused below.
  const int64_t bytes = size->bits() / 8;
  // Compared while still signed, so a negative size would fail here instead of turning huge in the
  // cast to size_t.
  if (bytes < 1 || bytes > kMaxBlockBytes) {
    return base::Errorf("bs %s: must be from 1B to 64MiB, like 32KB", text.c_str());
  }
  return static_cast<size_t>(bytes);
}

// Reads an integer flag and refuses zero and below. `name` must be an Int64Flag of the table, and
// it also opens the error text.
base::Result<int64_t> Positive(const cli::FlagSet& set, const char* name) {
  const int64_t value = set.Value<int64_t>(name);
  if (value <= 0) return base::Errorf("%s %lld: must be positive", name, static_cast<long long>(value));
  return value;
}

// Whole seconds, so that a window under a second is refused rather than
// rounded to 0, which would turn the check off.
base::Result<std::chrono::seconds> ParseClockWindow(const std::string& text) {
  const base::Result<std::chrono::nanoseconds> window = base::ParseDuration(text);
  if (!window.ok()) return base::Errorf("clock-window %s: %s", text.c_str(), window.message().c_str());
  // Exactly 0 passes and means off. 500ms is refused, and so is a negative duration, being less
  // than one second.
  if (window->count() != 0 && *window < std::chrono::seconds(1)) {
    return base::Errorf("clock-window %s: must be 0 (off) or at least 1s, like 15m", text.c_str());
  }
  // The cast drops the fraction, so 1500ms becomes 1 s; after the check above, only a typed 0 can
  // give 0 here.
  return std::chrono::duration_cast<std::chrono::seconds>(*window);
}

base::Result<units::Size> ParseRate(const std::string& text) {
  // Empty is the flag's default and stands for unpaced. A typed 0 is refused below, so leaving the
  // text empty is the one way to ask for no pacing.
  if (text.empty()) return units::Size();
  const base::Result<units::Size> rate = units::ParseSize(text);
  if (!rate.ok()) return base::Errorf("rate %s: %s", text.c_str(), rate.message().c_str());
  if (rate->bits() <= 0) return base::Errorf("rate %s: must be a positive rate, like 100Mb", text.c_str());
  return rate;
}

}  // namespace

// Builds the table afresh on each call. ParseOptions looks values up by these names and with these
// types, so a renamed or retyped flag must change there too. The two timeouts wrapped in Hidden
// are still parsed like the rest.
std::vector<cli::Flag> Flags() {
  return {
      cli::StringFlag("tcp", "",
                      "framed upload sink on `HOST:PORT`: reads frames of any type and discards them; a frame "
                      "above 64 MiB, or one without the frame magic, closes its connection"),
      cli::StringFlag("tcpsafe", "",
                      "authenticated stream on `HOST:PORT`: the client's signed type-1 frame must arrive within " +
                          Seconds(kDefaultAuthTimeout) +
                          ", the node answers with its own, then streams zero-filled blocks and discards what the "
                          "client writes"),
      cli::StringFlag("udp", "", "datagram sink on `HOST:PORT`"),
      cli::StringFlag("bs", kDefaultBlock,
                      base::Sprintf("block `SIZE` of the tcpsafe stream (%s is %zu bytes)", kDefaultBlock, kDefaultBlockBytes)),
      cli::StringFlag("rate", "", "bits per second per tcpsafe connection, a `SIZE` like 100Mb; empty: unpaced"),
      cli::StringFlag("sn", "", "the serial number (`SN`) this node signs with; empty: the host's SN files"),
      cli::Int64Flag("max-conns", kDefaultMaxConns,
                     "connections served at once over all listeners (`N`); one more is closed at once"),
      cli::StringFlag("clock-window", kDefaultClockWindow,
                      "refuse a tcpsafe handshake whose time stamp is further than this `DURATION` from the "
                      "node's clock, and log it; 0 turns the check off"),
      cli::BoolFlag("verbose", false, "log debug lines"),
      cli::Hidden(cli::Int64Flag("auth-timeout", kDefaultAuthTimeout.count(), "milliseconds")),
      cli::Hidden(cli::Int64Flag("idle-timeout", kDefaultIdleTimeout.count(), "milliseconds")),
      cli::WithAlias(cli::BoolFlag("help", false, "show this help"), "h"),
  };
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  cli::FlagSet set(Flags());
  if (base::Status s = set.Parse(args); !s.ok()) return s;
  Options options;
  options.help = set.Value<bool>("help");
  // Returns ahead of the checks below, so --help works without a listener; an error from Parse
  // itself still comes first.
  if (options.help) return options;
  if (!set.Args().empty()) return base::Errorf("unexpected argument %s", set.Args().front().c_str());

  // The three addresses are kept as typed: only whether they are empty matters here, so a
  // malformed one passes this function.
  options.tcp = set.Value<std::string>("tcp");
  options.tcpsafe = set.Value<std::string>("tcpsafe");
  options.udp = set.Value<std::string>("udp");
  if (options.tcp.empty() && options.tcpsafe.empty() && options.udp.empty()) {
    return base::Errorf("no listener: give at least one of --tcp, --tcpsafe, --udp");
  }
  const base::Result<size_t> block = ParseBlock(set.Value<std::string>("bs"));
  if (!block.ok()) return block.status();
  options.block_bytes = *block;
  const base::Result<units::Size> rate = ParseRate(set.Value<std::string>("rate"));
  if (!rate.ok()) return rate.status();
  options.rate = *rate;
  // Both timeouts are plain counts of milliseconds without a unit: 3000 is 3 s.
  const base::Result<int64_t> auth_timeout = Positive(set, "auth-timeout");
  if (!auth_timeout.ok()) return auth_timeout.status();
  options.auth_timeout = std::chrono::milliseconds(*auth_timeout);
  const base::Result<int64_t> idle_timeout = Positive(set, "idle-timeout");
  if (!idle_timeout.ok()) return idle_timeout.status();
  options.idle_timeout = std::chrono::milliseconds(*idle_timeout);
  const base::Result<int64_t> max_conns = Positive(set, "max-conns");
  if (!max_conns.ok()) return max_conns.status();
  // Positive has already refused values below 1, so this cast cannot wrap a negative number into
  // an enormous limit.
  options.max_conns = static_cast<size_t>(*max_conns);
  const base::Result<std::chrono::seconds> window = ParseClockWindow(set.Value<std::string>("clock-window"));
  if (!window.ok()) return window.status();
  options.clock_window = *window;
  options.sn = set.Value<std::string>("sn");
  options.verbose = set.Value<bool>("verbose");
  return options;
}

// Joins hand-written usage text with the flag table. The idle time in the text is worded from
// kDefaultIdleTimeout, so a new default shows up without editing the sentence.
void WriteHelp(std::ostream& out) {
  cli::App app;
  app.name = "speedtest-node";
  app.usage = "a speed-test server node for the speedtest tool";
  app.usage_text = "speedtest-node [--tcp HOST:PORT] [--tcpsafe HOST:PORT] [--udp HOST:PORT] [options]\n\n"
                   "At least one listener is needed. HOST is an IP address (IPv6 in brackets,\n"
                   "\"[::1]:9000\") or empty for any address (\":9000\"). Port 0 picks a free\n"
                   "port.\nA tcp or tcpsafe connection that moves no byte for " + Minutes(kDefaultIdleTimeout) +
                   " is closed.";
  // The output section is fixed text, to be kept in step with what the program prints;
  // NodeTest::StartNode splits the same "listening" line into its three words.
  cli::WriteProgramHelp(app, Flags(),
                        {{"OUTPUT",
                          "Once every listener is open, one line per listener on standard output,\n"
                          "in the order tcp, tcpsafe, udp:\n"
                          "   listening <tcp|tcpsafe|udp> <address>\n"
                          "where <address> is the bound \"ip:port\" (\"[ip]:port\" for IPv6). Logs are\n"
                          "JSON lines on standard error. SIGINT or SIGTERM stops the node (status 0).\n"
                          "The signing salt comes from the settings file ($SPEEDTEST_SETTINGS);\n"
                          "the node warns at start when it is the build's default."}},
                        out);
}

}  // namespace node
