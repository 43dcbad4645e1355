#include "types/external_nic_info.h"

#include "types/json_text.h"

namespace types {

void to_json(nlohmann::ordered_json& j, const ExternalNicInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.ID;
  j["f"] = info.From;
  j["mode"] = info.Mode;
  j["ipp"] = info.IPProto;
  j["res"] = info.Result;
  j["sn"] = info.SN;
  j["bnic"] = info.BindNIC;
  j["bip"] = info.BindIP;
  j["snic"] = info.StatNIC;
  j["abw"] = info.AppBps;
  j["abw_95"] = info.Bps95;
  j["abw_max"] = info.BpsMax;
  j["abw_mdev"] = info.BpsMdev;
  j["nbw"] = info.NICBps;
  j["nbw_95"] = info.NICBps95;
  j["nbw_max"] = info.NICBpsMax;
  j["nbw_mdev"] = info.NICBpsMdev;
  j["ebw"] = info.ExpBps;
  j["ebwp"] = info.ExpBpsPercent;
  j["mlr"] = info.MaxLossRate;
  j["alr"] = info.AvgLossRate;
  j["mrtr"] = info.MaxRetransRate;
  j["artr"] = info.AvgRetransRate;
  j["bas"] = info.BytesAppSend;
  j["bar"] = info.BytesAppRecv;
  j["bns"] = info.BytesNicSend;
  j["bnr"] = info.BytesNicRecv;
  j["st"] = info.StartTime;
  j["et"] = info.EndTime;
  j["tt"] = info.TotalTime;
  j["tcca"] = info.TcpCCA;
  j["e"] = info.Extra;
}

base::Result<std::string> MarshalReport(const std::vector<ExternalNicInfo>& infos) {
  if (infos.empty()) return std::string("null");
  return Marshal(nlohmann::ordered_json(infos));
}

}  // namespace types
