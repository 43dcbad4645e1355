/*
 * Turns one line's upload settings into a single JSON text, which NewTxRunnerImpl logs at the
 * start of a build.
 */
#include "tx/tx_ctx.h"

#include <nlohmann/json.hpp>

#include "types/json_text.h"

namespace tx {

std::string TxCtxImpl::String() const {
  // ordered_json keeps the keys in the order written here; plain json would sort them by name.
  const nlohmann::ordered_json j = {
      {"stat_nic", StatNic},
      {"bind_nic", BindNic},
      {"bind_ip", BindIp},
      {"bw", Bandwidth.bits()},
      {"percent", Percent},
      {"bs", SizePerReadByte.bits()},
      {"count", Count},
      {"dur", Duration.count()},
      {"wave", WaveCtx},
      {"stat", StatInterval},
      {"protocol", Protocol},
      {"ip_proro", IpP.str()},
      {"mode", Mode},
      {"enable_update_rate", EnableUpdateRate},
      {"max_drop_rate", MaxDropRate},
      {"quiet", Quiet},
      {"file_v2", FileServerV2},
      {"url", UrlServer},
  };
  const base::Result<std::string> text = types::Marshal(j);
  // The error is dropped, so the caller sees just an empty string.
  return text.ok() ? *text : "";
}

}  // namespace tx
