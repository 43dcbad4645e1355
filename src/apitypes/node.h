// Node: a speed-test server node as the dispatch service and the node list
// files describe it. A plain record; thread-safe to read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "apitypes/area.h"
#include "apitypes/isp.h"
#include "jsonread/reader.h"

namespace apitypes::node {

struct Node {
  std::string SN;             // "sn"
  std::string IP;             // "ip", IPv4 or IPv6
  int Port = 0;               // "port"
  area::Province Province{};  // "province"
  isp::ISP ISP{};             // "isp"

  // "SN:%s, IP:%s, Port:%d, Province:%s, ISP:%s", codes in their text forms.
  std::string String() const;
};

// Keys in field order.
void to_json(nlohmann::ordered_json& j, const Node& n);
// See jsonread/reader.h for how missing and mistyped keys are treated.
void ReadRecord(const jsonread::Object& in, Node& n);

}  // namespace apitypes::node
