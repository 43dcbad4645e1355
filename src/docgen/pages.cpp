/*
 * Builds three manual pages as roff source, from fixed prose and from the option tables the caller
 * passes in. Each page function starts a ManPage, appends its sections from top to bottom and
 * returns the collected string, so the order of calls is the order on the page. Flags become items
 * through shared helpers: a tag with spellings and placeholder, then a body with usage, kind and
 * default. Plain text must pass through Escape or Markup exactly once, while strings from InFont,
 * Tag or SnFiles are already roff and would show their backslashes if escaped again.
 */
#include "docgen/pages.h"

#include <algorithm>

#include "cli/help.h"
#include "docgen/flag_doc.h"
#include "docgen/roff.h"

namespace docgen {
namespace {

// Goes into FILES and ENVIRONMENT of both the speedtest and the speedtest-node page, so the two
// sections cannot name different paths.
constexpr char kSettingsFile[] = "/etc/speedtest/settings.json";
// The manual's title in the page header, passed as the last argument of .TH on all three pages.
constexpr char kManual[] = "User Commands";

// The host files that name the device (its SN), in the order they are tried.
constexpr const char* kSnFiles[] = {"/etc/mestra/miner_sn", "/etc/korvel/.efuse_sn", "/tmp/.efuse_sn",
                                    "/etc/korvel/hostname", "/tmp/miner_sn"};

// What the tables do not say about a command: its positional arguments and
// what it does.
struct CommandDoc {
  // Compared exactly, case included, with the command's name in the option tables.
  const char* name;
  // Set as one italic run after "[options]" in the synopsis. An empty string, not null, stands for
  // no arguments, because the synopsis reads the first character.
  const char* arguments;
  // Goes through Markup, so words in back quotes come out bold. The quotes must pair up: an extra
  // one in the middle swaps quoted and unquoted text from there on.
  const char* text;
};

// Keyed by command name. A command without an entry still gets on the page, described by its usage
// text from the table; an entry that matches no command is not printed. The limits quoted here,
// such as 8s and 720h, are plain text, so a change to them in the commands has to be repeated here
// by hand.
constexpr CommandDoc kCommandDocs[] = {
    {"tx", "bandwidth duration",
     "Upload test: pushes data out of every line at `bandwidth` for `duration`. With `--bind_nic` or `--bind_ip`, "
     "or without `--networkV2Json`, there is one line; otherwise every line of that network description file, "
     "each at the bandwidth the file gives it (at `bandwidth` with `--useFileBw=false`). Server nodes come from "
     "the `--direct_v2` file or the dispatch service; their `--tcp` listeners (`--protocol 1`: `--udp`) sink "
     "the data; a `--udp` listener also reports what arrived, shown beside what was sent. `--enableRateUpdate` "
     "lowers a line's rate while the loss measured with ping (over UDP: or the datagram loss the node "
     "reported) stays above `--maxDropRate`. `duration` is at least 8s (0 or less: the lines stop as soon as they have started) and at "
     "most 720h; `bandwidth` at most 1000000Gb."},
    {"rx", "",
     "Download test: pulls data into every line for `--duration`, at `--line_bw` per line or `--total_bw` shared "
     "equally by the lines (`--use_network_file_bw`: the host bandwidth of the network description file). With "
     "`--bind_ip` there is one line; otherwise one per NIC of the `--networkV2Json` file. `--mode` chooses the "
     "peers: remoteUrl or remote_url (the default) downloads public files from the `--url` list file or the "
     "built-in list, rx_server streams from the `--tcpsafe` listeners of server nodes (the `--direct_v2` file "
     "or the dispatch service), cdn_url downloads from the CDN. `--duration` is from 9s (the last second is for "
     "the results) to 720h; a bandwidth at most 1000000Gb. Positional arguments are ignored."},
};

// Linear search that returns null for an unknown name; both callers test for that. The pointer
// refers to the constant table, so it stays valid for the whole run.
const CommandDoc* FindDoc(const std::string& name) {
  const auto* it = std::find_if(std::begin(kCommandDocs), std::end(kCommandDocs),
                                [&](const CommandDoc& d) { return name == d.name; });
  return it == std::end(kCommandDocs) ? nullptr : it;
}

// Joins the paths as "a, b, c", each in italics. The result is ready-made roff and is handed to
// Item as a tag without another Escape. The order of kSnFiles matters, since the page tells the
// reader that the first file holding an SN wins.
std::string SnFiles() {
  std::string files;
  for (const char* file : kSnFiles) files += (files.empty() ? "" : ", ") + InFont(file, Font::kItalic);
  return files;
}

// Without a newline, find gives npos and substr keeps the whole text. The version goes into the
// .TH request, which ends at the end of its line, so a second line there would spill into the page
// body: "9.9.9\nBuild Time: today" must become "9.9.9".
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "--bs <size>" for every spelling, in roff.
std::string Tag(const std::vector<std::string>& spellings, const std::string& placeholder) {
  // The placeholder is repeated after each spelling: spellings --bs and -bs with placeholder size
  // read "--bs size, -bs size". An empty placeholder leaves the bare spellings, as for --help and
  // --version.
  std::string tag;
  for (const std::string& spelling : spellings) {
    if (!tag.empty()) tag += ", ";
    tag += InFont(spelling, Font::kBold);
    if (!placeholder.empty()) tag += " " + InFont(placeholder, Font::kItalic);
  }
  return tag;
}

// The body of an option's item: the usage text with back-quoted words in italics, a line break,
// then the kind and the default. The .br is a request and has to stand on a line of its own, hence
// the newline on both sides; with an empty usage it is left out, so the item does not open with a
// blank line. The kind and default are escaped here because they come as plain text.
std::string Described(const cli::Flag& flag) {
  std::string text = Markup(flag.usage, Font::kItalic);
  if (!text.empty()) text += "\n.br\n";
  return text + Escape(KindName(flag.kind) + ", default " + DefaultText(flag));
}

// One item per flag that Visible lets through, in the order it returns them. The page tests expect
// hidden flags to be absent, so tables should be written through this function and not looped over
// directly.
void WriteOptions(ManPage& page, const std::vector<cli::Flag>& flags) {
  for (const cli::Flag& flag : Visible(flags)) page.Item(Tag(Spellings(flag), Placeholder(flag)), Described(flag));
}

void WriteHelpOption(ManPage& page) {
  // The braces hold two iterators, not two spellings: pointers into the array do not convert to
  // std::string, so the vector is built from the range and takes in all the spellings.
  page.Item(Tag({std::begin(kHelpSpellings), std::end(kHelpSpellings)}, ""), Escape("show help"));
}

// The default of `option` in `command`'s table, empty when it has none.
std::string TextDefault(const cli::App& app, const std::string& command, const std::string& option) {
  // Walks the commands by name, then their flags. A flag that exists but holds another type, such
  // as a number or a boolean, is treated like a missing one, since get_if gives null for it. The
  // caller drops its item when the result is empty.
  for (const cli::Command& c : app.commands) {
    if (c.name != command) continue;
    for (const cli::Flag& flag : c.flags) {
      const auto* text = std::get_if<std::string>(&flag.value);
      if (flag.name == option && text != nullptr) return *text;
    }
  }
  return "";
}

// Writes one usage line per command, then the help and version forms. Roff fills text, joining
// consecutive input lines into one, so a .br between the forms keeps each on its own line; the
// last form needs none because the next section heading breaks the line.
void WriteSynopsis(ManPage& page, const cli::App& app) {
  page.Section("SYNOPSIS");
  const std::string options = "[" + InFont("options", Font::kItalic) + "]";
  for (const cli::Command& command : app.commands) {
    const CommandDoc* doc = FindDoc(command.name);
    std::string line = InFont(app.name + " " + command.name, Font::kBold) + " " + options;
    // With the tables above, tx reads "speedtest tx [options] bandwidth duration", while rx, whose
    // arguments are empty, stops after "[options]".
    if (doc != nullptr && *doc->arguments != '\0') line += " " + InFont(doc->arguments, Font::kItalic);
    page.Raw(line);
    page.Raw(".br");
  }
  page.Raw(InFont(app.name + " help", Font::kBold) + " [" + InFont("command", Font::kItalic) + "]");
  page.Raw(".br");
  // The first spelling is enough here; GLOBAL OPTIONS lists them all.
  page.Raw(InFont(app.name + " " + kVersionSpellings[0], Font::kBold));
}

// Fixed prose that takes nothing from the option tables, so option names and unit examples in it
// have to be kept in step with the parsers by hand.
void WriteDescription(ManPage& page) {
  page.Section("DESCRIPTION");
  page.Paragraph(
      "`speedtest` measures, line by line, the upload and download bandwidth that each network line of a Linux "
      "host really sustains: a single public interface, several VLANs or interfaces, or a set of PPPoE dial-ups. "
      "For each line it opens many paced connections bound to the line's device or address, counts the traffic "
      "both in the application and from the kernel's interface counters, probes packet loss with ping(8), prints "
      "one result per line as text or JSON (`--json`) on standard output, and posts one JSON report record per "
      "line to `--report_url`. Log lines are JSON objects on standard error.");
  page.Paragraph(
      "Options take one or two leading dashes and their value as the next argument or after '=' (`-count 8`, "
      "`--count=8`). A boolean option given alone is true; only the '=' form switches it off "
      "(`--useFileBw=false`). Options come first: everything from the first argument that is not an option on "
      "is positional.");
  page.Paragraph(
      "Sizes and bandwidths count bits: `100Mb` is 100,000,000 bits per second, `32KB` is 32,000 bytes, `100M` "
      "is 100 MiB. Durations are written like `90s`, `10m` or `1h30m`.");
}

void WriteCommands(ManPage& page, const cli::App& app) {
  page.Section("COMMANDS");
  for (const cli::Command& command : app.commands) {
    const CommandDoc* doc = FindDoc(command.name);
    // The hand-written text wins over the table's usage. Both are run through Markup, so back
    // quotes in a command's usage also turn into bold.
    page.Item(InFont(command.name, Font::kBold), Markup(doc != nullptr ? doc->text : command.usage, Font::kBold));
  }
  page.Item(InFont(cli::kHelpCommand, Font::kBold) + " [" + InFont("command", Font::kItalic) + "]",
            Escape("shows the help of the program, or of the command named after it"));
}

// Prints the flags in app.flags once for the whole program. The command tables carry the same
// flags again, and WriteCommandOptions leaves them out there. Help and version are added by hand
// because the parser supplies them without a table entry.
void WriteGlobalOptions(ManPage& page, const cli::App& app) {
  page.Section("GLOBAL OPTIONS");
  page.Paragraph(
      "Every command accepts these options. They take effect only when written after the command name; before "
      "it they are accepted and ignored.");
  WriteOptions(page, app.flags);
  WriteHelpOption(page);
  page.Item(Tag({std::begin(kVersionSpellings), std::end(kVersionSpellings)}, ""),
            Escape("print the version, the build date and the source revision (before the command name)"));
}

// Writes a subsection for each command with the flags that OwnFlags leaves after removing the
// globals. The subsection title, such as "speedtest tx", is also what the page tests search for to
// find a command's part.
void WriteCommandOptions(ManPage& page, const cli::App& app) {
  page.Section("OPTIONS");
  for (const cli::Command& command : app.commands) {
    page.Subsection(app.name + " " + command.name);
    WriteOptions(page, OwnFlags(command, app));
  }
}

void WriteFiles(ManPage& page, const cli::App& app) {
  page.Section("FILES");
  page.Item(InFont(kSettingsFile, Font::kItalic),
            Markup("Run-time settings: endpoints, hosts, salts, keys and the download URL list, as one JSON "
                   "object. A missing file means the build's defaults; an invalid one is an error. Keep it "
                   "readable by root only: it holds secrets. An example with every key is installed beside it "
                   "as `settings.json.example`. The build's endpoints are placeholders under the reserved "
                   "`.invalid` domain: before its test a run warns about each one it would use (the dispatch "
                   "service's `node_detect_host` for `tx`, `dispatch_root` for `rx --mode rx_server`, unless "
                   "`--direct_v2` names a node list file; and `report_url`), naming the key to set here or the "
                   "option to use instead.",
                   Font::kBold));
  // The path is taken from the default of rx's --networkV2Json, so the page follows the option
  // table when that default changes. With no default there is no file to name, and the item is
  // skipped instead of being written with an empty tag.
  const std::string network_file = TextDefault(app, "rx", "networkV2Json");
  if (!network_file.empty()) {
    page.Item(InFont(network_file, Font::kItalic),
              Markup("The network description file that the host's management software writes; `rx` takes its "
                     "lines from it unless `--bind_ip` is given or `--networkV2Json` names another file.",
                     Font::kBold));
  }
  // SnFiles returns roff and is passed on as it is; the description is plain text and needs
  // Escape.
  page.Item(SnFiles(), Escape("The device's serial number (SN), from the first of these files that holds one."));
  page.Item(InFont("/proc/net/dev", Font::kItalic), Escape("The kernel's interface counters."));
}

void WriteEnvironment(ManPage& page) {
  page.Section("ENVIRONMENT");
  // The path is joined in before Escape runs, so dashes in the path and in the sentence are
  // treated alike.
  page.Item(InFont("SPEEDTEST_SETTINGS", Font::kBold),
            Escape(std::string("Path of the settings file instead of ") + kSettingsFile + "."));
  page.Item(InFont("SPEEDTEST_HOST_ROOT", Font::kBold),
            Escape("A directory under which every fixed host file named in FILES is read instead, for a "
                   "container that mounts the host's files elsewhere."));
  page.Item(InFont("PROVINCE", Font::kBold) + ", " + InFont("AREA", Font::kBold) + ", " + InFont("TYPE", Font::kBold),
            Markup("Which server nodes the dispatch service hands to `rx --mode rx_server`: PROVINCE and AREA "
                   "same (the default), not_same or not_specific; TYPE host (the default), pppoe or "
                   "not_specific.",
                   Font::kBold));
  page.Item(InFont("https_proxy", Font::kBold) + ", " + InFont("HTTPS_PROXY", Font::kBold) + ", " +
                InFont("http_proxy", Font::kBold) + ", " + InFont("all_proxy", Font::kBold) + ", " +
                InFont("no_proxy", Font::kBold),
            Escape("The proxy of the dispatch requests, the download URL checks and the report; the connection "
                   "to the proxy still leaves through the tested line. The measured transfers (server nodes, "
                   "download and CDN servers) never go through a proxy."));
  // The .PP that Paragraph writes also ends the indentation of the items above, so this text
  // starts at the section's margin and introduces the second list.
  page.Paragraph(
      "`rx` reads these variables in place of an option that is not on the command line; an option written "
      "there wins, an empty variable counts as unset.");
  // The list follows the order of RxOverrides. For ST_TOTAL_BW the item reads "in place of
  // --total_bw": the option is stored without dashes and Dashed adds them. The plain words and the
  // option name are escaped separately because InFont already escapes its own text.
  for (const Override& o : RxOverrides()) {
    page.Item(InFont(o.variable, Font::kBold), Escape("in place of ") + InFont(Dashed(o.option), Font::kBold));
  }
}

// Tells scripts what to expect: a failed line alone does not change the exit status, so they have
// to read the results as well.
void WriteExitStatus(ManPage& page) {
  page.Section("EXIT STATUS");
  page.Item(InFont("0", Font::kBold),
            Escape("The run ended, even when some lines failed: their results and report records say why."));
  page.Item(InFont("1", Font::kBold),
            Escape("Any error: a malformed command line, an invalid value, an unreadable settings or network "
                   "description file. The error is written to standard error."));
}

// Each example is a sentence followed by a literal block. The commands begin with app.name, but
// their options are plain text, so a renamed option has to be changed here too.
void WriteExamples(ManPage& page, const cli::App& app) {
  page.Section("EXAMPLES");
  page.Paragraph("Upload test of one line bound to eth0, at 100 Mbit/s for ten minutes:");
  page.Example(app.name + " tx --bind_nic eth0 100Mb 10m");
  page.Paragraph("Upload test of every line of a network description file, results as JSON:");
  page.Example(app.name + " tx --json --networkV2Json /etc/mestra/network_v2.json 100Mb 10m");
  page.Paragraph("Download test of one line from server nodes listed in a file:");
  // Two shell lines in one block; the newline survives because Example switches filling off.
  // Escape turns the single quotes into plain ASCII ones, so the echo command can be pasted into a
  // shell.
  page.Example("echo '[{\"ip\": \"192.0.2.7\", \"port\": 9001}]' > nodes.json\n" + app.name +
               " rx --mode rx_server --direct_v2 nodes.json --bind_ip 192.0.2.10 --line_bw 100Mb --duration 10m");
  page.Paragraph("Download test sharing 300 Mbit/s over the lines of the default network description file:");
  // Uses two variables from RxOverrides in place of --total_bw and --duration; renaming either
  // entry there makes this example wrong.
  page.Example("ST_TOTAL_BW=300Mb ST_DURATION=10m " + app.name + " rx");
}

// A program page's name line and synopsis: its name, then every visible
// option but --help.
void WriteProgramHead(ManPage& page, const std::string& name, const std::string& summary,
                      const std::vector<cli::Flag>& flags) {
  page.Section("NAME");
  // "name - summary" on one line is the form that whatis and apropos index, so the summary must
  // not contain a newline.
  page.Raw(Escape(name + " - " + summary));
  page.Section("SYNOPSIS");
  std::string synopsis = InFont(name, Font::kBold);
  for (const cli::Flag& flag : Visible(flags)) {
    // Only the main name of each flag is shown, not its other spellings, to keep the synopsis
    // short; a flag with a placeholder reads like "[--name placeholder]". The pieces are joined
    // into one long input line, which roff wraps to the reader's width.
    if (flag.name != "help") synopsis += " [" + Tag({Dashed(flag.name)}, Placeholder(flag)) + "]";
  }
  page.Raw(synopsis);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Options are written without dashes and have to match a flag name of rx, which the
// page tests check. The variable names cannot be derived from the options: ST_LINE_BANDWIDTH
// stands for line_bw and ST_MINDIVMAX for min_div_max.
const std::vector<Override>& RxOverrides() {
  static const std::vector<Override> overrides = {
      {"ST_TOTAL_BW", "total_bw"},
      {"ST_BIND_IP", "bind_ip"},
      {"ST_BIND_NIC", "bind_nic"},
      {"ST_STAT_NIC", "stat_nic"},
      {"ST_DIRECT_V2", "direct_v2"},
      {"ST_MODE", "mode"},
      {"ST_BW_PERCENT", "bw_percent"},
      {"ST_USE_NETWORK_FILE_BW", "use_network_file_bw"},
      {"ST_LINE_BANDWIDTH", "line_bw"},
      {"ST_DURATION", "duration"},
      {"ST_MINDIVMAX", "min_div_max"},
  };
  return overrides;
}

// Puts the whole speedtest page together. The ManPage constructor comes first because it writes
// the .TH line that opens a man page; the calls after it follow the usual section order, and
// moving a call moves its section.
std::string SpeedtestPage(const cli::App& app) {
  // For a version text starting with "9.9.9" the page source reads "speedtest 9.9.9".
  ManPage page(app.name, 1, app.name + " " + FirstLine(app.version), kManual);
  page.Section("NAME");
  page.Raw(Escape(app.name + " - measure the upload and download bandwidth of each network line"));
  WriteSynopsis(page, app);
  WriteDescription(page);
  WriteCommands(page, app);
  WriteGlobalOptions(page, app);
  WriteCommandOptions(page, app);
  WriteFiles(page, app);
  WriteEnvironment(page);
  WriteExitStatus(page);
  WriteExamples(page, app);
  page.Section("SEE ALSO");
  page.Raw(InFont("speedtest-node", Font::kBold) + "(1), " + InFont("ping", Font::kBold) + "(8)");
  return page.str();
}

// Like SpeedtestPage but for a program without commands: a single flag table feeds both the
// synopsis and OPTIONS. The name is a literal because a list of flags does not carry one.
std::string NodePage(const std::vector<cli::Flag>& flags, const std::string& version) {
  const std::string name = "speedtest-node";
  // The source names the speedtest package rather than the node, so all the pages show the same
  // version text.
  ManPage page(name, 1, "speedtest " + FirstLine(version), kManual);
  WriteProgramHead(page, name, "a speed-test server node for the speedtest tool", flags);

  page.Section("DESCRIPTION");
  page.Paragraph(
      "`speedtest-node` is the peer that `speedtest` measures against: `speedtest tx` sends to its `--tcp` "
      "(or `--udp`) listener, `speedtest rx --mode rx_server` reads from its `--tcpsafe` listener. At least one "
      "listener is needed. The `--udp` listener tells each sender, at most every 100 ms and never in more bytes "
      "than it was sent, how much of its upload arrived. HOST is an IP address (IPv6 in brackets, `[::1]:9000`) or empty for any address "
      "(`:9000`); port 0 picks a free port.");
  page.Paragraph(
      "Once every listener is open the node prints one line per listener on standard output, in the order tcp, "
      "tcpsafe, udp: `listening` followed by the protocol and the bound address (`[ip]:port` for IPv6). Logs "
      "are JSON lines on standard error. SIGINT or SIGTERM stops the node.");
  page.Section("OPTIONS");
  // Prints what the table holds and nothing more; WriteHelpOption is not called, so --help shows
  // up here only if the table has an entry for it.
  WriteOptions(page, flags);

  page.Section("FILES");
  page.Item(InFont(kSettingsFile, Font::kItalic),
            Markup("The settings shared with `speedtest`; the node uses `sn_salt` to check and sign the "
                   "authentication frames, and warns at start when it is the build's default.",
                   Font::kBold));
  page.Item(SnFiles(), Markup("The SN the node signs with when `--sn` is not given.", Font::kBold));
  page.Section("ENVIRONMENT");
  page.Item(InFont("SPEEDTEST_SETTINGS", Font::kBold),
            Escape(std::string("Path of the settings file instead of ") + kSettingsFile + "."));
  page.Item(InFont("SPEEDTEST_HOST_ROOT", Font::kBold),
            Escape("A directory under which the SN files are read instead."));

  page.Section("EXIT STATUS");
  page.Item(InFont("0", Font::kBold), Escape("Stopped by SIGINT or SIGTERM, or help shown."));
  page.Item(InFont("1", Font::kBold),
            Escape("Invalid options, an invalid settings file, or a listener that cannot be opened."));

  page.Section("SERVICE");
  page.Paragraph(
      "The package's systemd unit `speedtest-node.service` runs the node as a dynamic unprivileged user with a "
      "fixed set of listeners (`systemctl cat speedtest-node` shows them) and hands it a private copy of the "
      "settings. To change the listeners, run `systemctl edit speedtest-node` and write:");
  // The empty ExecStart= clears the command inherited from the unit. Without it systemd would see
  // two commands, which it refuses for a service that is not of type oneshot.
  page.Example("[Service]\nExecStart=\nExecStart=/usr/bin/speedtest-node --tcpsafe 192.0.2.7:9443");
  // Two of the paths in kSnFiles lie under /tmp, and a service with a private /tmp does not see
  // the host's files there; that is why the text asks for --sn.
  page.Paragraph(
      "Ports below 1024 also need `AmbientCapabilities=CAP_NET_BIND_SERVICE` and "
      "`CapabilityBoundingSet=CAP_NET_BIND_SERVICE` in the same drop-in. The service has a private /tmp: "
      "when the SN is only in a file there, give `--sn` in the drop-in too.");

  page.Section("EXAMPLES");
  page.Paragraph("A node for upload and download tests on loopback:");
  page.Example(name + " --tcp 127.0.0.1:9000 --tcpsafe 127.0.0.1:9001");
  page.Section("SEE ALSO");
  page.Raw(InFont("speedtest", Font::kBold) + "(1), " + InFont("systemd.exec", Font::kBold) + "(5)");
  return page.str();
}

// Built in the same way as NodePage, with a longer description of the HTTP interface and of how
// verdicts are reached. Those rules are prose, so a change to the endpoints, the answers or the
// verdict logic has to be repeated here.
std::string CollectorPage(const std::vector<cli::Flag>& flags, const std::string& version) {
  const std::string name = "speedtest-collector";
  ManPage page(name, 1, "speedtest " + FirstLine(version), kManual);
  WriteProgramHead(page, name, "receives the reports of speedtest runs and shows each line against its contract", flags);

  page.Section("DESCRIPTION");
  page.Paragraph(
      "`speedtest-collector` is where `speedtest` posts its report records (the `report_url` setting): it "
      "stores every record of a POST in one transaction, or none when the body is not a JSON array of whole "
      "records (or null), with a 400 answer that gives the reason. One SQLite file keeps the records of a "
      "site; `--db postgresql://...` keeps those of a fleet on a PostgreSQL server.");
  page.Paragraph(
      "It serves on the same address: `/api/hosts`, `/api/lines` (the last test of every line, or of the host "
      "given by `sn=`, with its verdict) and `/api/records?sn=&nic=&mode=&from=&to=` (a line's records whose "
      "test ended within the Unix seconds given), as JSON or, with `format=csv`, as CSV; `/metrics` in the "
      "Prometheus text format, one gauge per line and figure, labelled by `sn`, `nic` and `direction`; and a "
      "dashboard at `/` with a table of the fleet and a chart of each line against its contracted rate. With "
      "`--read-token-file`, each of these needs the token, as a bearer token or a basic-auth password. "
      "`/healthz` answers 200 while the database answers, 503 otherwise. A POST that names an `Origin` comes "
      "from a web page and gets 403. The package's alert rules for Prometheus are in "
      "/usr/share/speedtest/speedtest-collector-alerts.yml.");
  // The back-quoted words are literal field names and verdicts. As an example of the rule, a
  // record with `ebw` 100Mb and `ebwp` 80 targets 80Mb, and the test meets its contract when the
  // 95th percentile reaches `--share` of that.
  page.Paragraph(
      "A host is its SN without leading or trailing white space. A line is a host's NIC in one direction "
      "(`mode`): the NIC its tests bound to (`bnic`), else the address (`bip`), else the statistics NIC "
      "(`snic`). A test `meets` its contract "
      "when its 95th percentile (the NIC's when the record has NIC figures, else the application's) reaches "
      "`--share` of the rate it targeted (`ebw` times `ebwp` percent), else it is `short`; a failed run (`res` "
      "not 0) is `failed`, a record without a contracted rate `no contract`. A line's verdict is its last "
      "test's, or `stale` when it has not reported for `--stale-after`; beside it, the API, the page and the "
      "metrics count its tests within `--window` and those that met the contract. Once listening, the collector prints `listening http` and its address on standard output; logs "
      "are JSON lines on standard error, and report bodies are never logged. SIGINT or SIGTERM stops it.");
  page.Section("OPTIONS");
  WriteOptions(page, flags);

  page.Section("EXIT STATUS");
  page.Item(InFont("0", Font::kBold), Escape("Stopped by SIGINT or SIGTERM, or help shown."));
  page.Item(InFont("1", Font::kBold),
            Escape("Invalid options, a store that cannot be opened, or an address that cannot be bound."));

  page.Section("SERVICE");
  page.Paragraph(
      "The package's systemd unit `speedtest-collector.service` is installed but not enabled. It runs the "
      "collector as a dynamic unprivileged user on port 8080 of every address, with its SQLite file in "
      "/var/lib/speedtest. Run `systemctl edit speedtest-collector` to change the options, then `systemctl "
      "enable --now speedtest-collector`.");

  page.Section("EXAMPLES");
  page.Paragraph("A collector for one site, and the setting that points the runs at it:");
  // One block with two different things: the command to run, then the line for the settings file.
  // Double quotes may stay as they are in a text line; they need replacing only inside a quoted
  // macro argument.
  page.Example(name + " --listen :8080 --db /var/lib/speedtest/collector.db --allow 192.0.2.0/24\n"
                      "\"report_url\": \"http://collector.example:8080/o_iaas_line_network_bandwidth\"");
  page.Paragraph("A collector for a fleet, on PostgreSQL:");
  page.Example(name + " --listen :8080 --db postgresql://speedtest@db.example/speedtest");
  page.Section("SEE ALSO");
  page.Raw(InFont("speedtest", Font::kBold) + "(1), " + InFont("speedtest-node", Font::kBold) + "(1)");
  return page.str();
}

}  // namespace docgen
