/*
 * Declares the options of the speedtest program and assembles them into an app with the commands
 * `tx` and `rx`. NewApp builds the global list first, then each command with its own list and
 * action, and finally appends a copy of the global options to both commands. One default comes
 * from the current settings, so these must be installed before NewApp is called. The option names
 * are also the keys by which the actions read the values.
 */
#include "cmd/app.h"

#include <string>
#include <utility>
#include <vector>

#include "build/build.h"
#include "settings/settings.h"

namespace cmd {
namespace {

// The positional arguments of both commands, as their usage texts name
// them (`rx` ignores them and reads both from its options).
constexpr char kPositional[] = "the bandwidth and duration";

// The back-quoted word in a usage text becomes the placeholder in the help: `stat` is listed as
// "--stat <interval>". The alias of `verbose` is a capital V because `-v` prints the version.
std::vector<cli::Flag> GlobalFlags() {
  return {
      cli::StringFlag("s", "pelt-netd", "where does speedtest task from"),
      cli::StringFlag("report_url", settings::Current().report_url,
                      "API for reporting test results to data base"),
      cli::StringFlag("bind_ip", "",
                      "bind_ip local `<ip>` for all connections (overwrite other config)"),
      cli::StringFlag("bind_nic", "",
                      "bind_nic `<nic>` for all connections (overwrite other config)"),
      cli::StringFlag("stat_nic", "",
                      "stat_nic `<nic>` for all connections, it will be use to collect nic data, "
                      "if empty, use bindnic"),
      cli::IntFlag("stat", 1, "stat `<interval>` second"),
      cli::WithAlias(cli::StringFlag("direct_v2", "", "connect servers from `<FILE>`"), "d2"),
      cli::WithAlias(cli::BoolFlag("verbose", false, "print more log"), "V"),
      cli::BoolFlag("quiet", false, "don't print log"),
      cli::BoolFlag("json", false, "print result with json format"),
      cli::Int64Flag("bw_percent", 100, "bw percent specifics percent, support 0-100"),
      cli::IntFlag("nicAInterval", 0,
                   "(deprecated) specific Interval after test start, for nic stat begin"),
      cli::StringFlag("ipproto", "", "support ipv4, ipv6 and \"\""),
  };
}

// `mode` is a number here and a string in RxFlags, so code that reads it must know which command
// is running. `useFileBw` is on by default, and a bare `--useFileBw` changes nothing; it takes
// `--useFileBw=false` to turn it off. `url` is parsed like the others and merely left out of the
// help.
std::vector<cli::Flag> TxFlags() {
  return {
      cli::StringFlag("bs", "32KB", "`<size>` per write"),
      cli::StringFlag("networkV2Json", "",
                      "networkV2Json is the path of network_v2.json, like "
                      "/etc/mestra/network_v2.json"),
      cli::BoolFlag("useFileBw", true,
                    "when specify this option, we will use bw in file specify by networkV2Json"),
      cli::WithAlias(cli::StringFlag("direct", "", "(deprecated) connect servers from `<FILE>`"),
                     "d"),
      cli::Hidden(cli::StringFlag("url", "", "set dispatch url")),
      cli::IntFlag("count", 0, "set `<count>` of conn"),
      cli::BoolFlag("enableRateUpdate", false, "when drop pack, update expect rate"),
      cli::Float64Flag("maxDropRate", 0.05, "max drop pack rate"),
      cli::IntFlag("mode", 0, "0 open loop, 1 free back"),
      cli::IntFlag("protocol", 0, "0 for tcp, 1 for udp"),
  };
}

// Bandwidth and duration are options here because `rx` doesn't take them from its positionals.
// `networkV2Json` has a path as its default, where `tx` has an empty text. No name or alias in
// this list or in TxFlags repeats a global one, which matters since the global options join the
// same list later.
std::vector<cli::Flag> RxFlags() {
  return {
      cli::StringFlag("bs", "32KB", "`<size>` per write"),
      cli::IntFlag("count", 0, "set `<count>` of conn"),
      cli::StringFlag("networkV2Json", "/etc/korvel/k8s_network.json",
                      "networkV2Json is the path of network_v2.json"),
      cli::Float64Flag("min_div_max", 1,
                       "min_div_max is min val of sin(x) div max val of sin(x), 1 will show "
                       "square wave"),
      cli::IntFlag("hiptime", 9,
                   "hip of sin(x) will occur twice, you can set hiptime to any of it 0~24"),
      cli::StringFlag("total_bw", "", "total_bw will be divided equally into every line"),
      cli::StringFlag("mode", "remoteUrl", "rx type choose"),
      cli::StringFlag("url", "", "set urls file from, it relate to <mode> option"),
      cli::StringFlag("line_bw", "", "line bandwidth"),
      cli::StringFlag("duration", "", "speedtest time dur"),
      cli::BoolFlag("use_network_file_bw", false, "use k8s_network.json net file"),
      cli::WithAlias(cli::StringFlag("config", "", "Load configuration from `FILE`"), "c"),
  };
}

// Has no line break at the end; the version output adds it and puts "speedtest version " before
// the first line.
std::string VersionText() {
  return std::string(build::Version) + "\nBuild Time: " + std::string(build::DateStr) +
         "\nGit Hash: " + std::string(build::GitHash);
}

}  // namespace

// Takes the actions by value and moves them into the commands. An empty action is fine as long as
// the command isn't run, which is how the tests inspect the tree or ask for the version.
cli::App NewApp(cli::Action tx_action, cli::Action rx_action) {
  cli::App app{
      .name = "speedtest",
      .usage = "speedtest in 'Tolvane'",
      .usage_text = "speedtest <tx/rx> [options] <bandwidth> <duration>",
      .version = VersionText(),
      .flags = GlobalFlags(),
      .commands = {},
  };
  // `tx` comes before `rx`, an order that the tests rely on and the help shows. `positional` ends
  // up in the warning about late options: "options go before the bandwidth and duration".
  app.commands.push_back({
      .name = "tx",
      .usage = "speedtest tx bandwidth in 'Tolvane'",
      .usage_text = "speedtest [options] tx <bandwidth> <duration>\n\tex: speedtest tx 100Mb 10m",
      .positional = kPositional,
      .flags = TxFlags(),
      .action = std::move(tx_action),
  });
  app.commands.push_back({
      .name = "rx",
      .usage = "speedtest rx bandwidth in 'Tolvane'",
      .usage_text = "speedtest [options] rx <bandwidth> <duration>\n\tex: speedtest rx 100Mb 10m",
      .positional = kPositional,
      .flags = RxFlags(),
      .action = std::move(rx_action),
  });
  // Each command parses the global options again after its own, and its
  // values are read before the app's: a global option takes effect only
  // when it is written after the command name.
  for (cli::Command& command : app.commands) {
    // Appended at the end, so the help of a command lists its own options first. They are copied,
    // not moved, because the second command and the app itself still need them.
    command.flags.insert(command.flags.end(), app.flags.begin(), app.flags.end());
  }
  return app;
}

}  // namespace cmd
