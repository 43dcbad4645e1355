// The network description file that the host's management software writes:
// its records, decoded from JSON, and the lines to test read out of them.
// Plain values: a record is safe to read from many threads once Init is done.
#pragma once

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "units/size.h"

namespace networkparser {

// One interface. NetworkBw is in megabits per second.
struct NetworkNode {
  std::string Nic;
  std::string IP;
  std::string MacAddress;
  double NetworkBw = 0;
};

struct HostConfigInfo : NetworkNode {
  std::string NetworkType;  // "Public": a host with one public interface
  int64_t LinesCount = 0;
  std::vector<NetworkNode> ExtraNics;
};

// A consumer of a line.
struct User {
  std::string ID;
  std::string Mode;
  std::string ContainerID;
};

struct BridgeNode : NetworkNode {
  std::vector<User> ResourceUsers;
};

// One line of a multi-line host.
struct Line : NetworkNode {
  std::string NetworkName;
  std::string Gateway;
  std::string ParentNic;
  std::string SubNet;
  std::string AppIDLabel;
  std::string VlanId;
  int64_t UseCount = 0;
  bool BeExclusive = false;
  std::vector<User> ResourceUsers;
};

// One PPPoE dial-up. The management software writes the bandwidth as a
// decimal text in megabits per second.
struct DialNode {
  std::string PPPOEDevice;
  std::string Eth;
  std::string EthMac;
  std::string PPPOEIp;
  std::string NetworkBw;
};

struct PPPOE {
  std::string RunMode;  // "host" or "container"
  bool LoadBalance = false;
  std::vector<DialNode> PPPONics;
};

// One line to test.
struct NicBw {
  std::string BindNic;  // the NIC connections are bound to
  std::string StatNic;  // the NIC whose counters measure the line
  units::Size Bw;       // bits per second

  bool operator==(const NicBw&) const = default;
};

// The whole file.
struct NetworkRecord {
  std::string Type;  // "host", "pppoe", or anything else for a multi-line host
  HostConfigInfo HostConfig;
  std::vector<BridgeNode> BridgeConfig;
  std::vector<Line> MultiLineConfig;
  PPPOE PPPOEConfig;

  // Reads and decodes the file at `path`. A PPPoE host without a bandwidth of
  // its own gets the sum of its dial-ups' bandwidths.
  base::Status Init(const std::string& path);

  // The NIC names of the lines. An unsupported or incomplete layout yields
  // none and says so on `out`.
  std::vector<std::string> GetNics(std::ostream& out = std::cout) const;

  // The lines with their bandwidths, in file order.
  std::vector<NicBw> GetNicBwsForSpeedtest() const;

  // The first dial-up of a load-balanced PPPoE host, else empty.
  std::string GetFirstLineNic() const;
};

NetworkRecord NewNetworkRecord();

}  // namespace networkparser
