// IpProto: which IP family a connection may use: "ipv4", "ipv6", or ""
// for no preference (the addresses decide). Comparison is exact and
// case-sensitive. A plain value; thread-safe.
#pragma once

#include <string>
#include <utility>

#include "base/status.h"

namespace netutil {

// A type of its own rather than a bare string, so that it cannot be mixed up
// with the address and interface texts passed beside it.
class IpProto {
 public:
  IpProto() = default;  // no preference
  explicit IpProto(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }

  // Fails with "not support ip proto:<text>" for anything but the three values.
  base::Status IsValid() const;

  friend bool operator==(const IpProto&, const IpProto&) = default;

 private:
  std::string text_;
};

inline const IpProto kIPv4("ipv4");
inline const IpProto kIPv6("ipv6");
inline const IpProto kIPAny;

struct IpProtoResult {
  IpProto proto;  // the text as given, even when status is an error
  base::Status status;
};

IpProtoResult StringToIpProto(const std::string& text);

}  // namespace netutil
