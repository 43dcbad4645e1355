/*
 * Writes node list requests as JSON and reads the answers into records. A derived record hands its
 * base part to the base's overload first and then handles its own keys, so base keys come first in
 * the output and both levels share one JSON object.
 */
#include "apitypes/dispatch.h"

#include "jsonread/reader.h"

namespace apitypes::dispatch {

void to_json(nlohmann::ordered_json& j, const NodeInSTResp& n) {
  // Must come first: the base overload assigns a whole new object to `j`, which would wipe keys
  // added earlier. The cast keeps this overload from calling itself.
  to_json(j, static_cast<const node::Node&>(n));
  j["limited_bandwidth"] = n.LimitedBandwidthMb;
}

void to_json(nlohmann::ordered_json& j, const SpeedTestReq& r) {
  j = nlohmann::ordered_json{{"sn", r.SN}, {"job_id", r.JobID}, {"duration", r.DurationSec}};
  // ordered_json keeps insertion order, so these statements fix the order of the keys.
  if (r.BandwidthMb != 0) j["bandwidth"] = r.BandwidthMb;
  if (r.NodeCount != 0) j["count"] = r.NodeCount;
  j["sign"] = r.Sign;
  j["protocol"] = r.Protocol;
  j["created_at"] = r.CreatedAt;
}

void to_json(nlohmann::ordered_json& j, const SpeedTestTxReq& r) {
  to_json(j, static_cast<const SpeedTestReq&>(r));
  j["ip_proto"] = r.IpProto;
  j["type"] = r.Type;
  if (r.CrossArea) j["cross_area"] = true;
}

void to_json(nlohmann::ordered_json& j, const SpeedTestRxReq& r) {
  to_json(j, static_cast<const SpeedTestReq&>(r));
  j["target_type"] = r.TargetType;
  j["min_count"] = r.NodeMinCount;
  j["max_count"] = r.NodeMaxCount;
  j["greedy"] = r.Greedy;
  j["type"] = r.Type;
  j["province"] = r.Province;
  j["area"] = r.Area;
}

void ReadRecord(const jsonread::Object& in, NodeInSTResp& n) {
  ReadRecord(in, static_cast<node::Node&>(n));
  in.Read("limited_bandwidth", n.LimitedBandwidthMb);
}

void ReadRecord(const jsonread::Object& in, BaseResp& r) {
  in.Read("code", r.Code);
  in.Read("message", r.Message);
}

void ReadRecord(const jsonread::Object& in, SpeedTestResp& r) {
  ReadRecord(in, static_cast<BaseResp&>(r));
  in.Read("node_list", r.Nodes);
}

void ReadRecord(const jsonread::Object& in, TxResult& r) {
  in.Read("data", r.Data);
}

void ReadRecord(const jsonread::Object& in, SpeedTestTxResp& r) {
  ReadRecord(in, static_cast<BaseResp&>(r));
  // The nodes lie two levels down here, under "result" and then "data".
  in.Read("result", r.Result);
}

}  // namespace apitypes::dispatch
