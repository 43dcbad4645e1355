/*
 * Formats a node as one line of text, writes it as JSON and reads it back under the same five
 * keys.
 */
#include "apitypes/node.h"

#include "base/status.h"
#include "jsonread/reader.h"

namespace apitypes::node {

std::string Node::String() const {
  return base::Sprintf("SN:%s, IP:%s, Port:%d, Province:%s, ISP:%s", SN.c_str(), IP.c_str(), Port,
                       area::String(Province).c_str(), isp::String(ISP).c_str());
}

void to_json(nlohmann::ordered_json& j, const Node& n) {
  // The casts write region and operator as integer codes: region 1 goes out as 1, where String()
  // prints "Beijing".
  j = nlohmann::ordered_json{{"sn", n.SN},
                             {"ip", n.IP},
                             {"port", n.Port},
                             {"province", static_cast<int>(n.Province)},
                             {"isp", static_cast<int>(n.ISP)}};
}

void ReadRecord(const jsonread::Object& in, Node& n) {
  in.Read("sn", n.SN);
  in.Read("ip", n.IP);
  in.Read("port", n.Port);
  in.Read("province", n.Province);
  in.Read("isp", n.ISP);
}

}  // namespace apitypes::node
