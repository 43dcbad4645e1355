/*
 * Pins down how the speed-test records look as text and as JSON. Requests and nodes are filled by
 * hand, converted to ordered JSON and compared with literal strings, so a changed key name, key
 * order or number format fails. Answers go the other way: jsonread::Decode fills a record from a
 * literal body, and the tests look at its fields or at the error text. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apitypes/area.h"
#include "apitypes/dispatch.h"
#include "apitypes/isp.h"
#include "apitypes/node.h"
#include "jsonread/reader.h"

namespace apitypes {
namespace {

// The same code goes through both tables, whose ranges differ: 4 is a province but prints
// "Unknown" as an ISP. 0, 35, 40 and -1 lie outside both and must still print a name.
TEST(Codes, PrintTheirNames) {
  struct Case {
    int code;
    std::string province, isp;
  };
  const std::vector<Case> cases = {
      {0, "Unknown", "Unknown"},   {1, "Beijing", "Telecom"},  {2, "Shanghai", "Unicom"},  {3, "Tianjing", "Mobile"},
      {4, "Chongqing", "Unknown"}, {11, "Shanxi", "Unknown"},  {25, "Sanxi", "Unknown"},   {34, "Aomeng", "Unknown"},
      {35, "Unknown", "Unknown"},  {40, "Unknown", "Unknown"}, {-1, "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(area::String(area::Province{c.code}), c.province) << "input: " << c.code;
    EXPECT_EQ(isp::String(isp::ISP{c.code}), c.isp) << "input: " << c.code;
  }
}

TEST(NodeInSTResp, PrintsItsNodeWithoutTheLimit) {
  dispatch::NodeInSTResp n;
  n.SN = "NODE_1";
  n.IP = "2001:db8::1";
  n.Port = 8080;
  n.Province = area::Province{25};
  n.ISP = isp::ISP{2};
  // Nonzero, so that its absence from the text below is the doing of String() and not of an unset
  // field.
  n.LimitedBandwidthMb = 2.5;
  EXPECT_EQ(n.String(), "SN:NODE_1, IP:2001:db8::1, Port:8080, Province:Sanxi, ISP:Unicom");
}

// BandwidthMb and NodeCount are left at their defaults, so a request straight from here shows that
// their keys are dropped.
dispatch::SpeedTestReq baseRequest() {
  dispatch::SpeedTestReq r;
  r.SN = "SN_1";
  r.JobID = "job";
  r.DurationSec = 30;
  r.Sign = "sig";
  r.Protocol = "tcp";
  r.CreatedAt = 1700000000;
  return r;
}

TEST(Requests, WriteKeysInFieldOrderAndLeaveOutZeroOptionals) {
  struct Case {
    std::string name;
    // Ordered, because a plain nlohmann::json sorts its keys and would hide the field order. Each
    // record is converted from its own type as the table is built, so derived requests keep their
    // extra keys.
    nlohmann::ordered_json got;
    std::string want;
  };
  dispatch::SpeedTestReq counted = baseRequest();
  counted.BandwidthMb = 100000000;
  counted.NodeCount = 6;
  dispatch::SpeedTestTxReq tx;
  // Assigns the base part alone; the fields that SpeedTestTxReq adds keep their initial values
  // until they are set below.
  static_cast<dispatch::SpeedTestReq&>(tx) = baseRequest();
  tx.IpProto = "ipv4";
  tx.Type = "not_specific";
  // Copied before the flag is set, so tx still stands for a request without cross_area.
  dispatch::SpeedTestTxReq crossTx = tx;
  crossTx.CrossArea = true;
  // The counts and the greedy flag stay unset, yet their keys are expected as 0, 0 and false:
  // unlike bandwidth, count and cross_area, they are written even at zero.
  dispatch::SpeedTestRxReq rx;
  static_cast<dispatch::SpeedTestReq&>(rx) = baseRequest();
  rx.TargetType = "minmax";
  rx.Type = "host";
  rx.Province = "same";
  rx.Area = "not_same";
  // The common keys are split after duration because bandwidth and count, when present, go between
  // it and sign.
  const std::string base = R"("sn":"SN_1","job_id":"job","duration":30,)";
  const std::string tail = R"("sign":"sig","protocol":"tcp","created_at":1700000000)";
  const std::vector<Case> cases = {
      {"zero optionals", baseRequest(), "{" + base + tail + "}"},
      {"counted", counted, "{" + base + R"("bandwidth":100000000,"count":6,)" + tail + "}"},
      {"tx", tx, "{" + base + tail + R"(,"ip_proto":"ipv4","type":"not_specific"})"},
      {"tx cross area", crossTx, "{" + base + tail + R"(,"ip_proto":"ipv4","type":"not_specific","cross_area":true})"},
      {"rx", rx,
       "{" + base + tail +
           R"(,"target_type":"minmax","min_count":0,"max_count":0,"greedy":false,"type":"host","province":"same","area":"not_same"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.dump(), c.want) << "input: " << c.name;
}

TEST(NodeInSTResp, RoundTripsThroughJSON) {
  dispatch::NodeInSTResp n;
  n.SN = "NODE_1";
  n.IP = "10.0.0.1";
  n.Port = 9000;
  n.Province = area::Province{12};
  n.ISP = isp::ISP{3};
  n.LimitedBandwidthMb = 2.5;
  const nlohmann::ordered_json j = n;
  EXPECT_EQ(j.dump(), R"({"sn":"NODE_1","ip":"10.0.0.1","port":9000,"province":12,"isp":3,"limited_bandwidth":2.5})");
  dispatch::NodeInSTResp back;
  ASSERT_TRUE(jsonread::Decode(j.dump(), back).ok());
  // Comparing the JSON covers each written field without an equality operator on the record; the
  // literal above catches a key that both directions would lose.
  EXPECT_EQ(nlohmann::ordered_json(back), j);
}

TEST(Decode, ReadsAnswersLikeTheServiceSendsThem) {
  struct Case {
    std::string body;
    std::string error;  // a part of the error text; "" for success
    int code;
    std::string message;
    size_t nodes;
  };
  // Rows with an error leave the other columns unused. Null counts as absent, for a key as for the
  // whole body, and an unknown key is skipped, but a null inside node_list still makes a node.
  // 4294967296 is 2^32, one past what 32 bits hold.
  const std::vector<Case> cases = {
      {R"({"code":0,"message":"ok","node_list":[{"sn":"a","port":1},{"ip":"b"}]})", "", 0, "ok", 2},
      {R"({"message":"no code"})", "", -1, "no code", 0},
      {R"({"code":null,"message":null,"node_list":null,"extra":[1,2]})", "", -1, "", 0},
      {R"({"code":3,"node_list":[null]})", "", 3, "", 1},
      {"null", "", -1, "", 0},
      {R"({"code":"0"})", "code: expected integer, got string", -1, "", 0},
      {R"({"code":1.5})", "code: expected integer, got number", -1, "", 0},
      {R"({"code":4294967296})", "code: integer out of range", -1, "", 0},
      {R"({"message":7})", "message: expected string, got number", -1, "", 0},
      {R"({"node_list":{}})", "node_list: expected array, got object", -1, "", 0},
      {R"({"node_list":[{"port":"80"}]})", "node_list[0].port: expected integer, got string", -1, "", 0},
      {R"({"node_list":[{"limited_bandwidth":true}]})", "node_list[0].limited_bandwidth: expected number, got boolean", -1, "", 0},
      {R"([])", "expected object, got array", -1, "", 0},
      {R"({"code":0)", "parse error", -1, "", 0},
      {"", "parse error", -1, "", 0},
  };
  for (const Case& c : cases) {
    dispatch::SpeedTestResp resp;
    // A mark that no successful row sends: if it is still there after decoding, the body had no
    // code, or a null one, and the decoder left the field alone.
    resp.Code = -1;
    const base::Status status = jsonread::Decode(c.body, resp);
    if (!c.error.empty()) {
      EXPECT_NE(status.message().find(c.error), std::string::npos)
          << "input: " << c.body << " got " << status.message();
      continue;
    }
    ASSERT_TRUE(status.ok()) << "input: " << c.body << ": " << status.message();
    EXPECT_EQ(resp.Code, c.code) << "input: " << c.body;
    EXPECT_EQ(resp.Message, c.message) << "input: " << c.body;
    EXPECT_EQ(resp.Nodes.size(), c.nodes) << "input: " << c.body;
  }
}

TEST(Decode, ReadsTheUploadAnswerUnderResult) {
  dispatch::SpeedTestTxResp resp;
  ASSERT_TRUE(jsonread::Decode(R"({"code":0,"result":{"data":[{"sn":"n","ip":"::1","port":5,"isp":1}]}})", resp).ok());
  // Must stop the test on failure, since the next line indexes the first element.
  ASSERT_EQ(resp.Result.Data.size(), 1u);
  // The body has no province, so the zero code prints as "Unknown"; the third colon in a row
  // belongs to the address ::1.
  EXPECT_EQ(resp.Result.Data[0].String(), "SN:n, IP:::1, Port:5, Province:Unknown, ISP:Telecom");
}

}  // namespace
}  // namespace apitypes
