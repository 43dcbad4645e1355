/*
 * Writes report records as JSON from a single table that pairs keys with member pointers.
 * MarshalReport converts the vector, which runs to_json per record, and the result passes through
 * the shared Marshal, where one non-finite figure fails the whole body.
 */
#include "types/external_nic_info.h"

#include "types/json_text.h"

namespace types {

// Row order is output order, because ordered_json keeps insertion order. A new field needs a row
// here and a larger array size; a size above the row count would leave a null key.
const std::array<ReportField, 32> kReportFields = {{
    {"id", &ExternalNicInfo::ID},
    {"f", &ExternalNicInfo::From},
    {"mode", &ExternalNicInfo::Mode},
    {"ipp", &ExternalNicInfo::IPProto},
    {"res", &ExternalNicInfo::Result},
    {"sn", &ExternalNicInfo::SN},
    {"bnic", &ExternalNicInfo::BindNIC},
    {"bip", &ExternalNicInfo::BindIP},
    {"snic", &ExternalNicInfo::StatNIC},
    {"abw", &ExternalNicInfo::AppBps},
    {"abw_95", &ExternalNicInfo::Bps95},
    {"abw_max", &ExternalNicInfo::BpsMax},
    {"abw_mdev", &ExternalNicInfo::BpsMdev},
    {"nbw", &ExternalNicInfo::NICBps},
    {"nbw_95", &ExternalNicInfo::NICBps95},
    {"nbw_max", &ExternalNicInfo::NICBpsMax},
    {"nbw_mdev", &ExternalNicInfo::NICBpsMdev},
    {"ebw", &ExternalNicInfo::ExpBps},
    {"ebwp", &ExternalNicInfo::ExpBpsPercent},
    {"mlr", &ExternalNicInfo::MaxLossRate},
    {"alr", &ExternalNicInfo::AvgLossRate},
    {"mrtr", &ExternalNicInfo::MaxRetransRate},
    {"artr", &ExternalNicInfo::AvgRetransRate},
    {"bas", &ExternalNicInfo::BytesAppSend},
    {"bar", &ExternalNicInfo::BytesAppRecv},
    {"bns", &ExternalNicInfo::BytesNicSend},
    {"bnr", &ExternalNicInfo::BytesNicRecv},
    {"st", &ExternalNicInfo::StartTime},
    {"et", &ExternalNicInfo::EndTime},
    {"tt", &ExternalNicInfo::TotalTime},
    {"tcca", &ExternalNicInfo::TcpCCA},
    {"e", &ExternalNicInfo::Extra},
}};

void to_json(nlohmann::ordered_json& j, const ExternalNicInfo& info) {
  j = nlohmann::ordered_json::object();
  for (const ReportField& f : kReportFields) {
    // The visit keeps the member's own type, so an int64_t 90 is written as 90 and a double 0 as
    // 0.0.
    std::visit([&](auto member) { j[f.key] = info.*member; }, f.field);
  }
}

base::Result<std::string> MarshalReport(const std::vector<ExternalNicInfo>& infos) {
  // An empty vector would otherwise come out as [].
  if (infos.empty()) return std::string("null");
  return Marshal(nlohmann::ordered_json(infos));
}

}  // namespace types
