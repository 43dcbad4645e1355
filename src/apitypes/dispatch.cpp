#include "apitypes/dispatch.h"

#include "apitypes/decode.h"

namespace apitypes::dispatch {

void to_json(nlohmann::ordered_json& j, const NodeInSTResp& n) {
  to_json(j, static_cast<const node::Node&>(n));
  j["limited_bandwidth"] = n.LimitedBandwidthMb;
}

void to_json(nlohmann::ordered_json& j, const SpeedTestReq& r) {
  j = nlohmann::ordered_json{{"sn", r.SN}, {"job_id", r.JobID}, {"duration", r.DurationSec}};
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

void from_json(const nlohmann::json& j, NodeInSTResp& n) {
  if (!IsRecord(j)) return;
  from_json(j, static_cast<node::Node&>(n));
  ReadField(j, "limited_bandwidth", n.LimitedBandwidthMb);
}

void from_json(const nlohmann::json& j, BaseResp& r) {
  if (!IsRecord(j)) return;
  ReadField(j, "code", r.Code);
  ReadField(j, "message", r.Message);
}

void from_json(const nlohmann::json& j, SpeedTestResp& r) {
  if (!IsRecord(j)) return;
  from_json(j, static_cast<BaseResp&>(r));
  ReadField(j, "node_list", r.Nodes);
}

void from_json(const nlohmann::json& j, TxResult& r) {
  if (!IsRecord(j)) return;
  ReadField(j, "data", r.Data);
}

void from_json(const nlohmann::json& j, SpeedTestTxResp& r) {
  if (!IsRecord(j)) return;
  from_json(j, static_cast<BaseResp&>(r));
  ReadField(j, "result", r.Result);
}

}  // namespace apitypes::dispatch
