/*
 * Checks a family text against the three accepted values, handing the text back even when it is
 * refused.
 */
#include "netutil/ip_proto.h"

namespace netutil {

base::Status IpProto::IsValid() const {
  if (*this == kIPv4 || *this == kIPv6 || *this == kIPAny) return {};
  return base::Errorf("not support ip proto:%s", text_.c_str());
}

IpProtoResult StringToIpProto(const std::string& text) {
  IpProto proto(text);
  // Checked before the move below, which may empty proto.
  base::Status status = proto.IsValid();
  return {std::move(proto), std::move(status)};
}

}  // namespace netutil
