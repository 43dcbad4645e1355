/*
 * Checks NetworkRecord from the outside: each test writes JSON to a temporary directory, runs Init
 * on it and compares the getters' results, the decoded fields or the error text. Tables cover the
 * layouts, the summing of dial-up bandwidths and the accepted number forms, and one large document
 * covers the mapping from keys to fields. The last tests deal with files that cannot be read or
 * decoded and with JSON null.
 */
#include "networkparser/network_record.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing_util/temp_dir.h"

namespace networkparser {

// GoogleTest finds this by the namespace of NicBw, so it has to stay outside the unnamed
// namespace. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const NicBw& line, std::ostream* out) {
  *out << "{" << line.BindNic << ", " << line.StatNic << ", " << line.Bw << "}";
}

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Spelled out again, newline included, because the originals are private to the implementation; a
// change of wording has to be made in both places.
const char kDefaultConfig[] = "Read networkV2Json fail, Just use default net config.\n";
const char kNotSupport[] = "Not support, Just use default net config.\n";

// Takes bits per second, not megabits, so the expected values do not depend on the conversion
// under test.
NicBw Bw(const std::string& nic, int64_t bits) { return NicBw{nic, nic, units::Size(bits)}; }

class NetworkRecordTest : public ::testing::Test {
 protected:
  // Writes `json` as a file and loads it into a fresh record.
  NetworkRecord Load(const std::string& json) {
    NetworkRecord record = NewNetworkRecord();
    base::Status status = record.Init(dir_.Write("network.json", json));
    // Not an ASSERT, which needs a function returning void; after a failure the test goes on with
    // a record still at its defaults.
    EXPECT_TRUE(status.ok()) << status.message() << "\ninput: " << json;
    return record;
  }

  // A new fixture object is built for each test, so tests do not share files.
  testing_util::TempDir dir_;
};

// One layout with the expected answers of all three getters. `nics` and `lines` are listed apart
// because they can differ for the same input.
struct LayoutCase {
  std::string name;
  std::string json;
  std::vector<std::string> nics;
  std::string printed;  // what GetNics writes
  std::vector<NicBw> lines;
  std::string first_line_nic;
};

TEST_F(NetworkRecordTest, ReadsLinesOfEveryLayout) {
  // Bandwidths go in as megabits and come out as bits: 12.5 gives 12500000 and 1000 gives
  // 1000000000, while -1 comes out as -1. In the first PPPoE case ppp2 is among the NICs but not
  // among the lines, because "abc" is no number. In the "bridge" case it is the reverse: GetNics
  // refuses the run mode, yet the line is there to test.
  const std::vector<LayoutCase> cases = {
      {"host public",
       R"({"type":"host","host_config":{"nic":"eth0","ip":"10.0.0.2","networkbw":1000,"network_type":"Public"}})",
       {"eth0"}, "", {Bw("eth0", 1000000000)}, ""},
      {"host not public",
       R"({"type":"host","host_config":{"nic":"eth0","networkbw":1000,"network_type":"Private"}})",
       {}, kDefaultConfig, {}, ""},
      {"host without network_type", R"({"type":"host","host_config":{"nic":"eth0","networkbw":1000}})",
       {}, kDefaultConfig, {}, ""},
      {"pppoe host mode, unreadable dial-up bandwidth left out",
       R"({"type":"pppoe","pppoe_config":{"run_mode":"host","load_balance":true,"pppoe_nics":[
            {"pppoe_device":"ppp0","eth":"eth0","networkbw":"100"},
            {"pppoe_device":"ppp1","eth":"eth0","networkbw":"200"},
            {"pppoe_device":"ppp2","eth":"eth1","networkbw":"abc"}]}})",
       {"ppp0", "ppp1", "ppp2"}, "", {Bw("ppp0", 100000000), Bw("ppp1", 200000000)}, "ppp0"},
      {"pppoe container mode keeps empty device names",
       R"({"type":"pppoe","pppoe_config":{"run_mode":"container","pppoe_nics":[
            {"pppoe_device":"","networkbw":"12.5"},{"pppoe_device":"ppp1","networkbw":"-1"},
            {"pppoe_device":"ppp2","networkbw":""},{"pppoe_device":"ppp3","networkbw":"10Mb"},
            {"pppoe_device":"ppp4","networkbw":"1e400"},{"pppoe_device":"ppp5","networkbw":" 5"}]}})",
       {"", "ppp1", "ppp2", "ppp3", "ppp4", "ppp5"}, "", {Bw("", 12500000), Bw("ppp1", -1)}, ""},
      {"pppoe other run mode still has lines to test",
       R"({"type":"pppoe","pppoe_config":{"run_mode":"bridge","load_balance":true,"pppoe_nics":[
            {"pppoe_device":"ppp0","networkbw":"50"}]}})",
       {}, kDefaultConfig, {Bw("ppp0", 50000000)}, "ppp0"},
      {"pppoe load balanced without dial-ups",
       R"({"type":"pppoe","pppoe_config":{"run_mode":"host","load_balance":true}})", {}, "", {}, ""},
      {"multi-line in file order",
       R"({"type":"vlan","multi_line":[
            {"nic":"eth0.10","networkbw":300,"vlan_id":"10"},
            {"nic":"eth0.11","networkbw":-1,"vlan_id":"11"},
            {"nic":"eth1","networkbw":0.5}]})",
       {}, kNotSupport, {Bw("eth0.10", 300000000), Bw("eth0.11", -1), Bw("eth1", 500000)}, ""},
      {"multi-line without lines", R"({"type":"vlan","host_config":{"nic":"eth0","networkbw":100}})", {},
       kNotSupport, {}, ""},
      {"no type at all", R"({})", {}, kNotSupport, {}, ""},
      {"type matched by exact case", R"({"type":"Host","host_config":{"nic":"eth0","network_type":"Public"}})",
       {}, kNotSupport, {}, ""},
  };
  for (const LayoutCase& c : cases) {
    // Attached to every failure in this pass of the loop, including one inside Load.
    SCOPED_TRACE("case: " + c.name + "\ninput: " + c.json);
    NetworkRecord record = Load(c.json);
    // Catches the message that would go to std::cout by default.
    std::ostringstream printed;
    // The order counts: NICs must come out as they stand in the file.
    EXPECT_THAT(record.GetNics(printed), ElementsAreArray(c.nics));
    EXPECT_EQ(printed.str(), c.printed);
    // Uses the == of NicBw, so the bind NIC, the statistics NIC and the bandwidth must all agree.
    EXPECT_THAT(record.GetNicBwsForSpeedtest(), ElementsAreArray(c.lines));
    EXPECT_EQ(record.GetFirstLineNic(), c.first_line_nic);
  }
}

// Covers when Init fills in the host's total and when it leaves it alone. 100 + 200 gives 300 with
// "abc", "nan" and "inf" left out, and 0.25 - 1 gives -0.75. A written 50 stays although the
// dial-up says 100, a host without dial-ups keeps 0, and type "host" gets no sum even with a total
// of 0.
TEST_F(NetworkRecordTest, PppoeHostWithoutBandwidthGetsSumOfDialUps) {
  const struct {
    std::string json;
    double host_bw;
  } cases[] = {
      {R"({"type":"pppoe","host_config":{"networkbw":0},"pppoe_config":{"pppoe_nics":[
           {"networkbw":"100"},{"networkbw":"200"},{"networkbw":"abc"},{"networkbw":"nan"},
           {"networkbw":"inf"}]}})", 300},
      {R"({"type":"pppoe","pppoe_config":{"pppoe_nics":[{"networkbw":"0.25"},{"networkbw":"-1"}]}})", -0.75},
      {R"({"type":"pppoe","host_config":{"networkbw":50},"pppoe_config":{"pppoe_nics":[{"networkbw":"100"}]}})",
       50},
      {R"({"type":"pppoe","host_config":{"networkbw":0}})", 0},
      {R"({"type":"host","host_config":{"networkbw":0},"pppoe_config":{"pppoe_nics":[{"networkbw":"100"}]}})",
       0},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles works because 300, -0.75 and the other values have no rounding
    // error in binary.
    EXPECT_EQ(Load(c.json).HostConfig.NetworkBw, c.host_bw) << "input: " << c.json;
  }
}

// A dial-up's bandwidth is read like a decimal number: an optional sign,
// digits with a point or an exponent; nothing around it, nothing infinite.
TEST_F(NetworkRecordTest, DialUpBandwidthIsASignedDecimal) {
  // Each text is checked along both paths that read it: as the bandwidth of a line and as the sole
  // term of the host's total.
  const struct {
    std::string text;
    std::optional<int64_t> bits;  // none: the dial-up is left out and adds nothing
  } cases[] = {
      {"50", 50000000},      {"+50", 50000000},   {"-1", -1},         {"+0.5", 500000},
      {"+1e2", 100000000},   {"+", std::nullopt}, {"++5", std::nullopt}, {"+-5", std::nullopt},
      {"-+5", std::nullopt}, {" +5", std::nullopt}, {"+ 5", std::nullopt}, {"inf", std::nullopt},
      {"+inf", std::nullopt}, {"-inf", std::nullopt}, {"nan", std::nullopt}, {"+nan", std::nullopt},
      {"+1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is pasted between the quotes unescaped, so a case must not contain a quote or a
    // backslash. The total of 0 makes Init compute the sum.
    const std::string json = R"({"type":"pppoe","host_config":{"networkbw":0},"pppoe_config":{"pppoe_nics":[
        {"pppoe_device":"ppp0","networkbw":")" + c.text + R"("}]}})";
    const NetworkRecord record = Load(json);
    // A refused text leaves no line at all, rather than a line with bandwidth 0.
    const std::vector<NicBw> want = c.bits ? std::vector<NicBw>{Bw("ppp0", *c.bits)} : std::vector<NicBw>{};
    EXPECT_THAT(record.GetNicBwsForSpeedtest(), ElementsAreArray(want)) << "input: " << c.text;
    // strtod serves as a second, independent reader for the accepted forms, plus sign included. It
    // is not asked about refused ones, since it would take " +5" and "inf"; for those the total
    // must stay 0.
    EXPECT_EQ(record.HostConfig.NetworkBw, c.bits ? std::strtod(c.text.c_str(), nullptr) : 0) << "input: " << c.text;
  }
}

// Loads one document that fills the sections side by side. Neighbouring fields mostly carry
// different values, so that a key wired to the wrong field shows up.
TEST_F(NetworkRecordTest, DecodesEveryKey) {
  NetworkRecord record = Load(R"({
    "type": "vlan", "comment": "keys not listed are ignored",
    "host_config": {"nic": "eth0", "ip": "10.0.0.2", "mac_address": "aa:bb", "networkbw": 1000.5,
                    "network_type": "Public", "lines_count": 2,
                    "extra_nics": [{"nic": "eth9", "ip": "10.9.0.2", "mac_address": "cc:dd", "networkbw": 10}, null]},
    "bridge_config": [{"nic": "br0", "ip": null, "networkbw": 20,
                       "ResourceUsers": [{"id": "u1", "mode": "m1", "container_id": "c1"}]}],
    "multi_line": [{"nic": "eth0.10", "ip": "10.1.0.2", "mac_address": "ee:ff", "networkbw": 300,
                    "network_name": "n10", "gateway": "10.1.0.1", "parent_nic": "eth0", "subnet": "10.1.0.0/24",
                    "appid_label": "app", "vlan_id": "10", "UseCount": 3, "BeExclusive": true,
                    "ResourceUsers": [{"id": "u2"}]}],
    "pppoe_config": {"run_mode": "container", "load_balance": true,
                     "pppoe_nics": [{"pppoe_device": "ppp0", "eth": "eth1", "eth_mac": "11:22",
                                     "pppoe_ip": "100.64.0.2", "networkbw": "100"}]}
  })");

  EXPECT_EQ(record.Type, "vlan");
  // nic, ip, mac_address and networkbw are read through the NetworkNode overload, the rest by the
  // one for HostConfigInfo.
  const HostConfigInfo& host = record.HostConfig;
  EXPECT_EQ(host.Nic, "eth0");
  EXPECT_EQ(host.IP, "10.0.0.2");
  EXPECT_EQ(host.MacAddress, "aa:bb");
  EXPECT_EQ(host.NetworkBw, 1000.5);
  EXPECT_EQ(host.NetworkType, "Public");
  EXPECT_EQ(host.LinesCount, 2);
  // The null at the end of extra_nics still takes a place in the array. Fatal on a mismatch, as
  // the elements are indexed below.
  ASSERT_EQ(host.ExtraNics.size(), 2u);
  EXPECT_EQ(host.ExtraNics[0].Nic, "eth9");
  EXPECT_EQ(host.ExtraNics[0].IP, "10.9.0.2");
  EXPECT_EQ(host.ExtraNics[0].MacAddress, "cc:dd");
  EXPECT_EQ(host.ExtraNics[0].NetworkBw, 10);
  // The null element is a NetworkNode with its defaults.
  EXPECT_EQ(host.ExtraNics[1].Nic, "");

  ASSERT_EQ(record.BridgeConfig.size(), 1u);
  const BridgeNode& bridge = record.BridgeConfig[0];
  EXPECT_EQ(bridge.Nic, "br0");
  // "ip" is null in the document, which leaves the field empty instead of failing.
  EXPECT_EQ(bridge.IP, "");
  EXPECT_EQ(bridge.NetworkBw, 20);
  ASSERT_EQ(bridge.ResourceUsers.size(), 1u);
  EXPECT_EQ(bridge.ResourceUsers[0].ID, "u1");
  EXPECT_EQ(bridge.ResourceUsers[0].Mode, "m1");
  EXPECT_EQ(bridge.ResourceUsers[0].ContainerID, "c1");

  ASSERT_EQ(record.MultiLineConfig.size(), 1u);
  const Line& line = record.MultiLineConfig[0];
  EXPECT_EQ(line.Nic, "eth0.10");
  EXPECT_EQ(line.IP, "10.1.0.2");
  EXPECT_EQ(line.MacAddress, "ee:ff");
  EXPECT_EQ(line.NetworkBw, 300);
  EXPECT_EQ(line.NetworkName, "n10");
  EXPECT_EQ(line.Gateway, "10.1.0.1");
  EXPECT_EQ(line.ParentNic, "eth0");
  EXPECT_EQ(line.SubNet, "10.1.0.0/24");
  EXPECT_EQ(line.AppIDLabel, "app");
  EXPECT_EQ(line.VlanId, "10");
  // From here the keys are the capitalised ones, UseCount, BeExclusive and ResourceUsers.
  EXPECT_EQ(line.UseCount, 3);
  EXPECT_TRUE(line.BeExclusive);
  ASSERT_EQ(line.ResourceUsers.size(), 1u);
  // This user has an id alone; keys that are left out are no error.
  EXPECT_EQ(line.ResourceUsers[0].ID, "u2");

  // Sections are decoded whatever the type says: this record is "vlan", and its PPPoE part is
  // filled all the same.
  const PPPOE& pppoe = record.PPPOEConfig;
  EXPECT_EQ(pppoe.RunMode, "container");
  EXPECT_TRUE(pppoe.LoadBalance);
  ASSERT_EQ(pppoe.PPPONics.size(), 1u);
  EXPECT_EQ(pppoe.PPPONics[0].PPPOEDevice, "ppp0");
  EXPECT_EQ(pppoe.PPPONics[0].Eth, "eth1");
  EXPECT_EQ(pppoe.PPPONics[0].EthMac, "11:22");
  EXPECT_EQ(pppoe.PPPONics[0].PPPOEIp, "100.64.0.2");
  // Still text after decoding; it becomes a number only when lines or totals are computed.
  EXPECT_EQ(pppoe.PPPONics[0].NetworkBw, "100");
}

// Goes through the stages at which Init can fail, in order: stat, reading, decoding. Each has its
// own message prefix, which tells them apart.
TEST_F(NetworkRecordTest, ReportsFilesItCannotReadOrDecode) {
  // An ordinary file with valid content; it serves as a parent in "plain/x", so that stat fails
  // for a reason other than absence.
  const std::string file = dir_.Write("plain", "{}");
  const std::string missing = dir_.path() + "/missing.json";
  const struct {
    std::string name;
    std::string path;
    std::string error;
  } file_cases[] = {
      {"missing file", missing, "file not exist: stat " + missing + ": No such file or directory"},
      {"path below a file", file + "/x", "file not exist: stat " + file + "/x: Not a directory"},
      {"directory", dir_.path(), "open file failed: read " + dir_.path() + ": Is a directory"},
  };
  for (const auto& c : file_cases) {
    NetworkRecord record = NewNetworkRecord();
    // The directory passes stat and fails only when it is read, hence the "open file failed"
    // prefix there.
    EXPECT_EQ(record.Init(c.path).message(), c.error) << "input: " << c.name;
  }

  // Syntax faults come first, then values of the wrong type. The detail names the path to the
  // value, with array positions counted from 0, so "pppoe_nics[1]" is the second dial-up. The
  // integer fields are int64_t: 1.5 is refused for its fraction and 18446744073709551615 because
  // it exceeds 9223372036854775807. No conversion between types takes place, so "true" in quotes
  // is not a boolean and "100" in quotes is not a number for host_config.
  const struct {
    std::string json;
    std::string detail;  // where the decoder says the fault is
  } json_cases[] = {
      {"", "parse error"},
      {R"({"type":"host",})", "parse error"},
      {R"({"type":"host"} x)", "parse error"},
      {R"([])", "expected object, got array"},
      {R"({"type":1})", "type: expected string, got number"},
      {R"({"type":"pppoe","host_config":{"networkbw":"100"}})",
       "host_config.networkbw: expected number, got string"},
      {R"({"host_config":{"networkbw":true}})", "host_config.networkbw: expected number, got boolean"},
      {R"({"host_config":{"lines_count":1.5}})", "host_config.lines_count: expected integer, got number"},
      {R"({"multi_line":[{"UseCount":18446744073709551615}]})",
       "multi_line[0].UseCount: integer out of range"},
      {R"({"multi_line":[{"BeExclusive":"true"}]})",
       "multi_line[0].BeExclusive: expected boolean, got string"},
      {R"({"multi_line":{"nic":"eth0"}})", "multi_line: expected array, got object"},
      {R"({"multi_line":["eth0"]})", "multi_line[0]: expected object, got string"},
      {R"({"host_config":[]})", "host_config: expected object, got array"},
      {R"({"pppoe_config":{"pppoe_nics":[{"networkbw":"1"},{"networkbw":100}]}})",
       "pppoe_config.pppoe_nics[1].networkbw: expected string, got number"},
      {R"({"pppoe_config":{"load_balance":1}})", "pppoe_config.load_balance: expected boolean, got number"},
      {R"({"bridge_config":[{"ResourceUsers":[{"id":7}]}]})",
       "bridge_config[0].ResourceUsers[0].id: expected string, got number"},
  };
  for (const auto& c : json_cases) {
    NetworkRecord record = NewNetworkRecord();
    base::Status status = record.Init(dir_.Write("bad.json", c.json));
    // The prefix comes from Init and the detail from the decoder; they are matched separately, so
    // wording between or after them is left open.
    EXPECT_THAT(status.message(), StartsWith("failed to parse package records json: "))
        << "input: " << c.json;
    EXPECT_THAT(status.message(), HasSubstr(c.detail)) << "input: " << c.json;
  }
}

// A null document, or null for a section, gives the same record as leaving it out, whereas an
// array in the place of an object is an error.
TEST_F(NetworkRecordTest, NullReadsAsAbsent) {
  for (const std::string json : {"null", R"({"type":null,"host_config":null,"multi_line":null})"}) {
    NetworkRecord record = Load(json);
    // An empty type then counts as a multi-line host in the getters, here one without lines.
    EXPECT_EQ(record.Type, "") << "input: " << json;
    EXPECT_TRUE(record.MultiLineConfig.empty()) << "input: " << json;
  }
}

}  // namespace
}  // namespace networkparser
