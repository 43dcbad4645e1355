/*
 * Decodes the network description and picks the lines to test out of it. Init reads the file into
 * a temporary record and replaces this one only when decoding succeeded. The getters then choose a
 * section by Type, matched by exact case: the host's own settings, the PPPoE dial-ups, or the
 * multi-line list for other types. GetNics and GetNicBwsForSpeedtest apply different conditions,
 * so their results need not match in length.
 */
#include "networkparser/network_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/file.h"
#include "jsonread/reader.h"

namespace networkparser {

// The file's records. They are not private to this file because the JSON
// reader finds them by the namespace of the record they read.
void ReadRecord(const jsonread::Object& in, NetworkNode& out) {
  in.Read("nic", out.Nic);
  in.Read("ip", out.IP);
  in.Read("mac_address", out.MacAddress);
  in.Read("networkbw", out.NetworkBw);
}

void ReadRecord(const jsonread::Object& in, HostConfigInfo& out) {
  // The cast picks the overload for the shared fields; without it this function would call itself
  // without end.
  ReadRecord(in, static_cast<NetworkNode&>(out));
  in.Read("network_type", out.NetworkType);
  in.Read("lines_count", out.LinesCount);
  in.Read("extra_nics", out.ExtraNics);
}

void ReadRecord(const jsonread::Object& in, User& out) {
  in.Read("id", out.ID);
  in.Read("mode", out.Mode);
  in.Read("container_id", out.ContainerID);
}

void ReadRecord(const jsonread::Object& in, BridgeNode& out) {
  ReadRecord(in, static_cast<NetworkNode&>(out));
  in.Read("ResourceUsers", out.ResourceUsers);
}

void ReadRecord(const jsonread::Object& in, Line& out) {
  ReadRecord(in, static_cast<NetworkNode&>(out));
  in.Read("network_name", out.NetworkName);
  in.Read("gateway", out.Gateway);
  in.Read("parent_nic", out.ParentNic);
  in.Read("subnet", out.SubNet);
  in.Read("appid_label", out.AppIDLabel);
  in.Read("vlan_id", out.VlanId);
  // These keys are capitalised in the file, unlike the others around them, and must stay as they
  // are.
  in.Read("UseCount", out.UseCount);
  in.Read("BeExclusive", out.BeExclusive);
  in.Read("ResourceUsers", out.ResourceUsers);
}

void ReadRecord(const jsonread::Object& in, DialNode& out) {
  in.Read("pppoe_device", out.PPPOEDevice);
  in.Read("eth", out.Eth);
  in.Read("eth_mac", out.EthMac);
  in.Read("pppoe_ip", out.PPPOEIp);
  // Text here, while NetworkNode reads the same key as a number; a JSON number in a dial-up fails
  // the decoding.
  in.Read("networkbw", out.NetworkBw);
}

void ReadRecord(const jsonread::Object& in, PPPOE& out) {
  in.Read("run_mode", out.RunMode);
  in.Read("load_balance", out.LoadBalance);
  in.Read("pppoe_nics", out.PPPONics);
}

void ReadRecord(const jsonread::Object& in, NetworkRecord& out) {
  in.Read("type", out.Type);
  in.Read("host_config", out.HostConfig);
  in.Read("bridge_config", out.BridgeConfig);
  in.Read("multi_line", out.MultiLineConfig);
  in.Read("pppoe_config", out.PPPOEConfig);
}

namespace {

const char kHost[] = "host";
const char kPppoe[] = "pppoe";
const char kPublic[] = "Public";
const char kDefaultConfigMessage[] = "Read networkV2Json fail, Just use default net config.";
const char kNotSupportMessage[] = "Not support, Just use default net config.";

// A dial-up's bandwidth text as a number: the whole text must be one finite
// decimal number, with an optional sign ("+50" is written by some tools;
// from_chars alone takes only "-").
std::optional<double> ReadDecimal(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    // With the plus skipped, from_chars would take the rest of "+-5" as -5. "++5" needs no check,
    // as from_chars refuses a plus.
    if (begin != end && *begin == '-') return std::nullopt;
  }
  double value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // The error covers empty text, "abc" and "1e400"; stop != end catches a tail as in "10Mb";
  // isfinite drops "inf" and "nan", which from_chars accepts.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double SumDialBandwidth(const std::vector<DialNode>& dials) {
  double sum = 0;
  for (const DialNode& dial : dials) {
    // Unreadable texts add nothing, but negative ones count: "0.25" and "-1" give -0.75.
    if (auto bw = ReadDecimal(dial.NetworkBw)) sum += *bw;
  }
  return sum;
}

// Connections are bound to the same NIC whose counters are read. The megabits become bits per
// second, so 0.5 turns into 500000.
NicBw LineOf(const std::string& nic, double megabits) { return NicBw{nic, nic, units::AsSize(megabits)}; }

}  // namespace

NetworkRecord NewNetworkRecord() { return NetworkRecord{}; }

base::Status NetworkRecord::Init(const std::string& path) {
  struct stat info {};
  // Checked ahead of the read so that a missing file gets a message of its own.
  if (::stat(path.c_str(), &info) != 0) {
    return base::Errorf("file not exist: stat %s: %s", path.c_str(), std::strerror(errno));
  }
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("open file failed: %s", text.message().c_str());
  // Decoding into a fresh record leaves this one untouched on failure and keeps nothing of an
  // earlier Init on success.
  NetworkRecord decoded;
  base::Status status = jsonread::Decode(*text, decoded);
  if (!status.ok()) return base::Errorf("failed to parse package records json: %s", status.message().c_str());
  *this = std::move(decoded);
  // A PPPoE host is often written without a total; its dial-ups add up to it.
  if (Type == kPppoe && HostConfig.NetworkBw == 0) {
    // A missing total and a written 0 look alike, since the field starts at 0. Dial-ups of "100",
    // "200" and "abc" give 300.
    HostConfig.NetworkBw = SumDialBandwidth(PPPOEConfig.PPPONics);
  }
  return {};
}

std::vector<std::string> NetworkRecord::GetNics(std::ostream& out) const {
  if (Type == kHost) {
    if (HostConfig.NetworkType == kPublic) return {HostConfig.Nic};
    out << kDefaultConfigMessage << '\n';
    return {};
  }
  if (Type == kPppoe) {
    if (PPPOEConfig.RunMode == "host" || PPPOEConfig.RunMode == "container") {
      std::vector<std::string> nics;
      // Dial-ups with an unreadable bandwidth or an empty name are kept here;
      // GetNicBwsForSpeedtest drops those with an unreadable bandwidth.
      for (const DialNode& dial : PPPOEConfig.PPPONics) nics.push_back(dial.PPPOEDevice);
      return nics;
    }
    out << kDefaultConfigMessage << '\n';
    return {};
  }
  // Multi-line hosts end here too, although GetNicBwsForSpeedtest does return their lines.
  out << kNotSupportMessage << '\n';
  return {};
}

std::vector<NicBw> NetworkRecord::GetNicBwsForSpeedtest() const {
  std::vector<NicBw> lines;
  if (Type == kHost) {
    if (HostConfig.NetworkType == kPublic) lines.push_back(LineOf(HostConfig.Nic, HostConfig.NetworkBw));
  } else if (Type == kPppoe) {
    // The run mode is not looked at, so a mode that GetNics turns down still yields lines.
    for (const DialNode& dial : PPPOEConfig.PPPONics) {
      if (auto bw = ReadDecimal(dial.NetworkBw)) lines.push_back(LineOf(dial.PPPOEDevice, *bw));
    }
  } else {
    for (const Line& line : MultiLineConfig) lines.push_back(LineOf(line.Nic, line.NetworkBw));
  }
  return lines;
}

std::string NetworkRecord::GetFirstLineNic() const {
  // The emptiness check must come before front(), which is undefined on an empty vector.
  if (Type != kPppoe || !PPPOEConfig.LoadBalance || PPPOEConfig.PPPONics.empty()) return "";
  return PPPOEConfig.PPPONics.front().PPPOEDevice;
}

}  // namespace networkparser
