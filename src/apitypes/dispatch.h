// The records exchanged with the dispatch service: the node list requests
// (keys written in field order, some left out when zero), its answers, and
// the node entry of those answers and of node list files. Plain records;
// thread-safe to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apitypes/node.h"
#include "jsonread/reader.h"

namespace apitypes::dispatch {

// A node whose keys sit at the top level of its JSON object, plus its limit.
struct NodeInSTResp : node::Node {
  double LimitedBandwidthMb = 0;  // "limited_bandwidth", megabits per second; 0: none
};

struct SpeedTestReq {
  std::string SN;           // "sn"
  std::string JobID;        // "job_id"
  int64_t DurationSec = 0;  // "duration"
  int64_t BandwidthMb = 0;  // "bandwidth", left out when 0
  int64_t NodeCount = 0;    // "count", left out when 0
  std::string Sign;         // "sign"
  std::string Protocol;     // "protocol"
  int64_t CreatedAt = 0;    // "created_at", Unix seconds
};

// Upload node request: SpeedTestReq's keys, then these.
struct SpeedTestTxReq : SpeedTestReq {
  std::string IpProto;     // "ip_proto"
  std::string Type;        // "type"
  bool CrossArea = false;  // "cross_area", left out when false
};

// Download node request: SpeedTestReq's keys, then these, always written.
struct SpeedTestRxReq : SpeedTestReq {
  std::string TargetType;    // "target_type"
  int64_t NodeMinCount = 0;  // "min_count"
  int64_t NodeMaxCount = 0;  // "max_count"
  bool Greedy = false;       // "greedy"
  std::string Type;          // "type"
  std::string Province;      // "province"
  std::string Area;          // "area"
};

struct BaseResp {
  int Code = 0;         // "code"; 0 is success
  std::string Message;  // "message"
};

// Download node answer: BaseResp's keys, then "node_list".
struct SpeedTestResp : BaseResp {
  std::vector<NodeInSTResp> Nodes;
};

struct TxResult {
  std::vector<NodeInSTResp> Data;  // "data"
};

// Upload node answer: BaseResp's keys, then the object "result".
struct SpeedTestTxResp : BaseResp {
  TxResult Result;
};

void to_json(nlohmann::ordered_json& j, const NodeInSTResp& n);
void to_json(nlohmann::ordered_json& j, const SpeedTestReq& r);
void to_json(nlohmann::ordered_json& j, const SpeedTestTxReq& r);
void to_json(nlohmann::ordered_json& j, const SpeedTestRxReq& r);

// See jsonread/reader.h for how missing and mistyped keys are treated.
void ReadRecord(const jsonread::Object& in, NodeInSTResp& n);
void ReadRecord(const jsonread::Object& in, BaseResp& r);
void ReadRecord(const jsonread::Object& in, SpeedTestResp& r);
void ReadRecord(const jsonread::Object& in, TxResult& r);
void ReadRecord(const jsonread::Object& in, SpeedTestTxResp& r);

}  // namespace apitypes::dispatch
