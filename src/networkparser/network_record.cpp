#include "networkparser/network_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "apitypes/decode.h"
#include "base/file.h"

namespace networkparser {

// The file's records, read by the rules of apitypes::ReadField: absent parts
// read as zero values.
void from_json(const nlohmann::json& j, NetworkNode& n) {
  if (!apitypes::IsRecord(j)) return;
  apitypes::ReadField(j, "nic", n.Nic);
  apitypes::ReadField(j, "ip", n.IP);
  apitypes::ReadField(j, "mac_address", n.MacAddress);
  apitypes::ReadField(j, "networkbw", n.NetworkBw);
}

void from_json(const nlohmann::json& j, HostConfigInfo& h) {
  if (!apitypes::IsRecord(j)) return;
  from_json(j, static_cast<NetworkNode&>(h));
  apitypes::ReadField(j, "network_type", h.NetworkType);
  apitypes::ReadField(j, "lines_count", h.LinesCount);
  apitypes::ReadField(j, "extra_nics", h.ExtraNics);
}

void from_json(const nlohmann::json& j, User& u) {
  if (!apitypes::IsRecord(j)) return;
  apitypes::ReadField(j, "id", u.ID);
  apitypes::ReadField(j, "mode", u.Mode);
  apitypes::ReadField(j, "container_id", u.ContainerID);
}

void from_json(const nlohmann::json& j, BridgeNode& b) {
  if (!apitypes::IsRecord(j)) return;
  from_json(j, static_cast<NetworkNode&>(b));
  apitypes::ReadField(j, "ResourceUsers", b.ResourceUsers);
}

void from_json(const nlohmann::json& j, Line& l) {
  if (!apitypes::IsRecord(j)) return;
  from_json(j, static_cast<NetworkNode&>(l));
  apitypes::ReadField(j, "network_name", l.NetworkName);
  apitypes::ReadField(j, "gateway", l.Gateway);
  apitypes::ReadField(j, "parent_nic", l.ParentNic);
  apitypes::ReadField(j, "subnet", l.SubNet);
  apitypes::ReadField(j, "appid_label", l.AppIDLabel);
  apitypes::ReadField(j, "vlan_id", l.VlanId);
  apitypes::ReadField(j, "UseCount", l.UseCount);
  apitypes::ReadField(j, "BeExclusive", l.BeExclusive);
  apitypes::ReadField(j, "ResourceUsers", l.ResourceUsers);
}

void from_json(const nlohmann::json& j, DialNode& d) {
  if (!apitypes::IsRecord(j)) return;
  apitypes::ReadField(j, "pppoe_device", d.PPPOEDevice);
  apitypes::ReadField(j, "eth", d.Eth);
  apitypes::ReadField(j, "eth_mac", d.EthMac);
  apitypes::ReadField(j, "pppoe_ip", d.PPPOEIp);
  apitypes::ReadField(j, "networkbw", d.NetworkBw);
}

void from_json(const nlohmann::json& j, PPPOE& p) {
  if (!apitypes::IsRecord(j)) return;
  apitypes::ReadField(j, "run_mode", p.RunMode);
  apitypes::ReadField(j, "load_balance", p.LoadBalance);
  apitypes::ReadField(j, "pppoe_nics", p.PPPONics);
}

void from_json(const nlohmann::json& j, NetworkRecord& r) {
  if (!apitypes::IsRecord(j)) return;
  apitypes::ReadField(j, "type", r.Type);
  apitypes::ReadField(j, "host_config", r.HostConfig);
  apitypes::ReadField(j, "bridge_config", r.BridgeConfig);
  apitypes::ReadField(j, "multi_line", r.MultiLineConfig);
  apitypes::ReadField(j, "pppoe_config", r.PPPOEConfig);
}

namespace {

const char kHost[] = "host";
const char kPppoe[] = "pppoe";
const char kPublic[] = "Public";
const char kDefaultConfigMessage[] = "Read networkV2Json fail, Just use default net config.";
const char kNotSupportMessage[] = "Not support, Just use default net config.";

base::Result<NetworkRecord> DecodeRecord(const std::string& text) {
  NetworkRecord record;
  const base::Status decoded = apitypes::Decode(text, record);
  if (!decoded.ok()) return base::Errorf("failed to parse package records json: %s", decoded.message().c_str());
  return record;
}

// A dial-up's bandwidth text as a number: the whole text must be one finite
// decimal number, with an optional sign ("+50" is written by some tools;
// from_chars alone takes only "-").
std::optional<double> ReadDecimal(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return std::nullopt;
  }
  double value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double SumDialBandwidth(const std::vector<DialNode>& dials) {
  double sum = 0;
  for (const DialNode& dial : dials) {
    if (auto bw = ReadDecimal(dial.NetworkBw)) sum += *bw;
  }
  return sum;
}

NicBw LineOf(const std::string& nic, double megabits) { return NicBw{nic, nic, units::AsSize(megabits)}; }

}  // namespace

NetworkRecord NewNetworkRecord() { return NetworkRecord{}; }

base::Status NetworkRecord::Init(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return base::Errorf("file not exist: stat %s: %s", path.c_str(), std::strerror(errno));
  }
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("open file failed: %s", text.message().c_str());
  base::Result<NetworkRecord> decoded = DecodeRecord(*text);
  if (!decoded.ok()) return decoded.status();
  *this = std::move(*decoded);
  // A PPPoE host is often written without a total; its dial-ups add up to it.
  if (Type == kPppoe && HostConfig.NetworkBw == 0) {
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
      for (const DialNode& dial : PPPOEConfig.PPPONics) nics.push_back(dial.PPPOEDevice);
      return nics;
    }
    out << kDefaultConfigMessage << '\n';
    return {};
  }
  out << kNotSupportMessage << '\n';
  return {};
}

std::vector<NicBw> NetworkRecord::GetNicBwsForSpeedtest() const {
  std::vector<NicBw> lines;
  if (Type == kHost) {
    if (HostConfig.NetworkType == kPublic) lines.push_back(LineOf(HostConfig.Nic, HostConfig.NetworkBw));
  } else if (Type == kPppoe) {
    for (const DialNode& dial : PPPOEConfig.PPPONics) {
      if (auto bw = ReadDecimal(dial.NetworkBw)) lines.push_back(LineOf(dial.PPPOEDevice, *bw));
    }
  } else {
    for (const Line& line : MultiLineConfig) lines.push_back(LineOf(line.Nic, line.NetworkBw));
  }
  return lines;
}

std::string NetworkRecord::GetFirstLineNic() const {
  if (Type != kPppoe || !PPPOEConfig.LoadBalance || PPPOEConfig.PPPONics.empty()) return "";
  return PPPOEConfig.PPPONics.front().PPPOEDevice;
}

}  // namespace networkparser
