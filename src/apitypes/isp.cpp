/*
 * Maps an operator code to its printed name, with one fallback for unlisted codes.
 */
#include "apitypes/isp.h"

namespace apitypes::isp {

std::string String(ISP i) {
  switch (static_cast<int>(i)) {
    case 1:
      return "Telecom";
    case 2:
      return "Unicom";
    case 3:
      return "Mobile";
    default:
      return "Unknown";
  }
}

}  // namespace apitypes::isp
