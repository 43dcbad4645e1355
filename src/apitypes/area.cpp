/*
 * Turns a region code into its printed name by indexing a fixed table, whose slot 0 doubles as the
 * fallback.
 */
#include "apitypes/area.h"

#include <array>

namespace apitypes::area {
namespace {

// Indexed by code. 11 and 25 are two different regions.
constexpr std::array<const char*, 35> kNames = {
    "Unknown",      "Beijing",  "Shanghai", "Tianjing",  "Chongqing", "Yunnan",    "Taiwan",    "Jilin",  "Sichuan",
    "Anhui",        "Shandong", "Shanxi",   "Guangdong", "Jiangsu",   "Jiangxi",   "Hebei",     "Henan",  "Zhejiang",
    "Hainan",       "Hubei",    "Hunan",    "Gansu",     "Fujian",    "Guizhou",   "Liaoning",  "Sanxi",  "Qinghai",
    "Heilongjiang", "Xizang",   "Guangxi",  "Xinjiang",  "Ningxia",   "Neimenggu", "Xianggang", "Aomeng",
};

}  // namespace

std::string String(Province p) {
  const int code = static_cast<int>(p);
  // Both ends are checked because the enum can hold any int: -1 and 35 give "Unknown", while 34,
  // the last slot, gives "Aomeng".
  if (code < 0 || code >= static_cast<int>(kNames.size())) return kNames[0];
  return kNames[code];
}

}  // namespace apitypes::area
