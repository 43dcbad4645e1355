/*
 * Turns a download context into JSON text: the lines are gathered into an array, which joins the
 * other fields in one ordered object that types::Marshal prints.
 */
#include "rx/rx_ctx.h"

#include <nlohmann/json.hpp>

#include "types/json_text.h"

namespace rx {

std::string RxCtx::String() const {
  // Starting from an explicit array makes a context without lines print [] and not null.
  nlohmann::ordered_json binds = nlohmann::ordered_json::array();
  for (const AddrInfo& line : Binds) binds.push_back({{"nic", line.Nic}, {"ip", line.Ip}, {"stat_nic", line.StatNic}});
  // The ordered type keeps the keys as listed here; plain nlohmann::json would sort them.
  const nlohmann::ordered_json j = {
      {"source", Source},
      {"report", Report},
      {"bindinfos", binds},
      {"bw", Bandwidth.bits()},
      {"percent", Percent},
      {"bs", SizePerReadByte.bits()},
      {"count", Count},
      {"dur", Duration.count()},
      {"wave", WaveCtx},
      {"stat", StatInterval},
      {"mode", Mode},
      {"ip_proro", IpP.str()},
      {"server", Server},
      {"file_v2", FileServerV2},
      {"jsonFormat", JsonFormat},
      {"quiet", Quiet},
  };
  const base::Result<std::string> text = types::Marshal(j);
  // The reason for a Marshal failure is dropped; callers see only the empty text.
  return text.ok() ? *text : "";
}

}  // namespace rx
