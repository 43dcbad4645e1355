#include "apitypes/node.h"

#include "apitypes/decode.h"
#include "base/status.h"

namespace apitypes::node {

std::string Node::String() const {
  return base::Sprintf("SN:%s, IP:%s, Port:%d, Province:%s, ISP:%s", SN.c_str(), IP.c_str(), Port,
                       area::String(Province).c_str(), isp::String(ISP).c_str());
}

void to_json(nlohmann::ordered_json& j, const Node& n) {
  j = nlohmann::ordered_json{{"sn", n.SN},
                             {"ip", n.IP},
                             {"port", n.Port},
                             {"province", static_cast<int>(n.Province)},
                             {"isp", static_cast<int>(n.ISP)}};
}

void from_json(const nlohmann::json& j, Node& n) {
  if (!IsRecord(j)) return;
  ReadField(j, "sn", n.SN);
  ReadField(j, "ip", n.IP);
  ReadField(j, "port", n.Port);
  ReadField(j, "province", n.Province);
  ReadField(j, "isp", n.ISP);
}

}  // namespace apitypes::node
