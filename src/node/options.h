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

struct Options {
  // "HOST:PORT" to listen on, empty for none; port 0 picks a free port.
  std::string tcp;      // framed upload sink
  std::string tcpsafe;  // authenticated download stream
  std::string udp;      // datagram sink
  size_t block_bytes = 32000;        // one write of the tcpsafe stream
  units::Size rate;                  // bits per second per tcpsafe connection; 0 unpaced
  std::string sn;                    // this node's SN; empty: the host's SN files
  std::chrono::milliseconds auth_timeout{3000};
  // A framed connection that brings no byte, or a stream whose client
  // takes no byte, for this long is closed: a silent client cannot hold
  // its place forever.
  std::chrono::milliseconds idle_timeout{120000};
  size_t max_conns = 10000;  // served at once over all listeners; more are closed at once
  // A handshake whose time stamp is further than this from the node's clock
  // is refused, so that a captured one is not replayed for ever; wide
  // enough for peers whose clocks drift. 0: no check.
  std::chrono::seconds clock_window{900};
  bool verbose = false;
  bool help = false;  // nothing else is checked when set
};

// The option table ParseOptions reads; the manual page is written from it.
std::vector<cli::Flag> Flags();

// `args` without the program name.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

void WriteHelp(std::ostream& out);

}  // namespace node
