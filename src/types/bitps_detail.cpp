/*
 * Builds the ordered JSON object for a BitpsDetail and turns it into text, with to_json feeding
 * the generic Marshal.
 */
#include "types/bitps_detail.h"

#include "types/json_text.h"

namespace types {

void to_json(nlohmann::ordered_json& j, const BitpsDetail& d) {
  j = nlohmann::ordered_json::object();
  j["abw_95"] = d.Bps95;
  j["abw_max"] = d.BpsMax;
  j["abw_mdev"] = d.BpsMdev;
  j["nbw_95"] = d.NICBps95;
  j["nbw_max"] = d.NICBpsMax;
  j["nbw_mdev"] = d.NICBpsMdev;
  // Without delivered figures both keys are left out, not written as zeros.
  if (d.Delivered) {
    j["dbw"] = d.Delivered->Bps;
    j["dlr"] = d.Delivered->Loss;
  }
}

base::Result<std::string> Marshal(const BitpsDetail& d) { return Marshal(nlohmann::ordered_json(d)); }

}  // namespace types
