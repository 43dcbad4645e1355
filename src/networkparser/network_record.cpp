#include "networkparser/network_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/file.h"

namespace networkparser {
namespace {

using nlohmann::json;

const char kHost[] = "host";
const char kPppoe[] = "pppoe";
const char kPublic[] = "Public";
const char kDefaultConfigMessage[] = "Read networkV2Json fail, Just use default net config.";
const char kNotSupportMessage[] = "Not support, Just use default net config.";

// A JSON value whose type does not fit the record field it belongs to.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonObject;
void Decode(const JsonObject& in, NetworkNode& out);
void Decode(const JsonObject& in, HostConfigInfo& out);
void Decode(const JsonObject& in, User& out);
void Decode(const JsonObject& in, BridgeNode& out);
void Decode(const JsonObject& in, Line& out);
void Decode(const JsonObject& in, DialNode& out);
void Decode(const JsonObject& in, PPPOE& out);
void Decode(const JsonObject& in, NetworkRecord& out);

// Reads the listed keys of one JSON object into record fields. A missing key
// or a null leaves the field as it is, so absent parts of the file read as
// zero values; any other type mismatch throws DecodeError naming the key.
class JsonObject {
 public:
  // `path` says where `value` sits in the file, for error texts.
  JsonObject(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) throw Mismatch(path_, "object", value_);
  }

  void Text(const char* key, std::string& out) const {
    if (const json* v = Get(key, &json::is_string, "string")) out = v->get<std::string>();
  }

  void Number(const char* key, double& out) const {
    if (const json* v = Get(key, &json::is_number, "number")) out = v->get<double>();
  }

  void Integer(const char* key, int64_t& out) const {
    const json* v = Get(key, &json::is_number_integer, "integer");
    if (v == nullptr) return;
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DecodeError(Where(key) + ": integer out of range");
    }
    out = v->get<int64_t>();
  }

  void Flag(const char* key, bool& out) const {
    if (const json* v = Get(key, &json::is_boolean, "boolean")) out = v->get<bool>();
  }

  template <typename T>
  void Record(const char* key, T& out) const {
    if (const json* v = Get(key, &json::is_object, "object")) Decode(JsonObject(*v, Where(key)), out);
  }

  template <typename T>
  void Records(const char* key, std::vector<T>& out) const {
    const json* v = Get(key, &json::is_array, "array");
    if (v == nullptr) return;
    out.assign(v->size(), T{});
    for (size_t i = 0; i < v->size(); ++i) {
      const json& item = (*v)[i];
      if (!item.is_null()) Decode(JsonObject(item, Where(key) + "[" + std::to_string(i) + "]"), out[i]);
    }
  }

 private:
  using TypeCheck = bool (json::*)() const noexcept;

  static DecodeError Mismatch(const std::string& where, const char* expected, const json& got) {
    std::string prefix = where.empty() ? "" : where + ": ";
    return DecodeError(prefix + "expected " + expected + ", got " + got.type_name());
  }

  std::string Where(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const json* Get(const char* key, TypeCheck fits, const char* expected) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    if (!((*it).*fits)()) throw Mismatch(Where(key), expected, *it);
    return &*it;
  }

  const json& value_;
  std::string path_;
};

void Decode(const JsonObject& in, NetworkNode& out) {
  in.Text("nic", out.Nic);
  in.Text("ip", out.IP);
  in.Text("mac_address", out.MacAddress);
  in.Number("networkbw", out.NetworkBw);
}

void Decode(const JsonObject& in, HostConfigInfo& out) {
  Decode(in, static_cast<NetworkNode&>(out));
  in.Text("network_type", out.NetworkType);
  in.Integer("lines_count", out.LinesCount);
  in.Records("extra_nics", out.ExtraNics);
}

void Decode(const JsonObject& in, User& out) {
  in.Text("id", out.ID);
  in.Text("mode", out.Mode);
  in.Text("container_id", out.ContainerID);
}

void Decode(const JsonObject& in, BridgeNode& out) {
  Decode(in, static_cast<NetworkNode&>(out));
  in.Records("ResourceUsers", out.ResourceUsers);
}

void Decode(const JsonObject& in, Line& out) {
  Decode(in, static_cast<NetworkNode&>(out));
  in.Text("network_name", out.NetworkName);
  in.Text("gateway", out.Gateway);
  in.Text("parent_nic", out.ParentNic);
  in.Text("subnet", out.SubNet);
  in.Text("appid_label", out.AppIDLabel);
  in.Text("vlan_id", out.VlanId);
  in.Integer("UseCount", out.UseCount);
  in.Flag("BeExclusive", out.BeExclusive);
  in.Records("ResourceUsers", out.ResourceUsers);
}

void Decode(const JsonObject& in, DialNode& out) {
  in.Text("pppoe_device", out.PPPOEDevice);
  in.Text("eth", out.Eth);
  in.Text("eth_mac", out.EthMac);
  in.Text("pppoe_ip", out.PPPOEIp);
  in.Text("networkbw", out.NetworkBw);
}

void Decode(const JsonObject& in, PPPOE& out) {
  in.Text("run_mode", out.RunMode);
  in.Flag("load_balance", out.LoadBalance);
  in.Records("pppoe_nics", out.PPPONics);
}

void Decode(const JsonObject& in, NetworkRecord& out) {
  in.Text("type", out.Type);
  in.Record("host_config", out.HostConfig);
  in.Records("bridge_config", out.BridgeConfig);
  in.Records("multi_line", out.MultiLineConfig);
  in.Record("pppoe_config", out.PPPOEConfig);
}

base::Result<NetworkRecord> DecodeRecord(const std::string& text) {
  NetworkRecord record;
  try {
    const json root = json::parse(text);
    if (!root.is_null()) Decode(JsonObject(root, ""), record);
  } catch (const std::exception& e) {
    return base::Errorf("failed to parse package records json: %s", e.what());
  }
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
