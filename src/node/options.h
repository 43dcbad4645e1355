// The command line of the speedtest-node program: which listeners to open
// and how the authenticated stream behaves. Plain values; ParseOptions and
// WriteHelp are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/flag.h"
#include "units/size.h"

namespace node {

// The defaults of the options below, which the option table and the help
// show.
inline constexpr char kDefaultBlock[] = "32KB";
inline constexpr size_t kDefaultBlockBytes = 32000;  // kDefaultBlock
inline constexpr std::chrono::milliseconds kDefaultAuthTimeout{3000};
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{120000};
inline constexpr size_t kDefaultMaxConns = 10000;
inline constexpr char kDefaultClockWindow[] = "15m";
inline constexpr std::chrono::seconds kDefaultClockWindowSeconds{900};  // kDefaultClockWindow

struct Options {
  // "HOST:PORT" to listen on, empty for none; port 0 picks a free port.
  std::string tcp;      // framed upload sink
  std::string tcpsafe;  // authenticated download stream
  std::string udp;      // datagram sink
  size_t block_bytes = kDefaultBlockBytes;  // one write of the tcpsafe stream
  units::Size rate;                  // bits per second per tcpsafe connection; 0 unpaced
  std::string sn;                    // this node's SN; empty: the host's SN files
  std::chrono::milliseconds auth_timeout = kDefaultAuthTimeout;
  // A framed connection that brings no byte, or a stream whose client
  // takes no byte, for this long is closed: a silent client cannot hold
  // its place forever.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  size_t max_conns = kDefaultMaxConns;  // served at once over all listeners; more are closed at once
  // A handshake whose time stamp is further than this from the node's clock
  // is refused, so that a captured one is not replayed for ever; wide
  // enough for peers whose clocks drift. 0: no check.
  std::chrono::seconds clock_window = kDefaultClockWindowSeconds;
  bool verbose = false;
  bool help = false;  // nothing else is checked when set
};

// The option table ParseOptions reads; the manual page is written from it.
std::vector<cli::Flag> Flags();

// `args` without the program name.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The help, written from Flags().
void WriteHelp(std::ostream& out);

}  // namespace node
