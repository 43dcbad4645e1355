// The report record of one tested line and the body that carries all of
// them to the report endpoint. A plain value type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace types {

// Rates in bits per second, byte counts in bytes, times in Unix seconds.
// Upload records carry the send side of the line's result, download
// records the receive side.
struct ExternalNicInfo {
  std::string ID;  // left empty by both commands
  std::string From;
  std::string Mode;     // "tx" or "rx"
  std::string IPProto;  // "ipv4", "ipv6" or empty
  int64_t Result = 0;   // the result's code
  std::string SN;
  std::string BindNIC;
  std::string BindIP;
  std::string StatNIC;
  double AppBps = 0;
  double Bps95 = 0;
  double BpsMax = 0;
  double BpsMdev = 0;
  double NICBps = 0;
  double NICBps95 = 0;
  double NICBpsMax = 0;
  double NICBpsMdev = 0;
  double ExpBps = 0;  // the line's bandwidth before the percentage
  int64_t ExpBpsPercent = 0;
  double MaxLossRate = 0;
  double AvgLossRate = 0;
  double MaxRetransRate = 0;
  double AvgRetransRate = 0;
  int64_t BytesAppSend = 0;
  int64_t BytesAppRecv = 0;
  int64_t BytesNicSend = 0;
  int64_t BytesNicRecv = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t TotalTime = 0;
  std::string TcpCCA;
  std::string Extra;  // the JSON text of a BitpsDetail
};

// One key of the report record and the field it carries.
struct ReportField {
  const char* key;
  std::variant<std::string ExternalNicInfo::*, int64_t ExternalNicInfo::*, double ExternalNicInfo::*> field;
};

// Every key of the record in field order: "id", "f", "mode", "ipp", "res",
// "sn", "bnic", "bip", "snic", "abw", "abw_95", "abw_max", "abw_mdev", "nbw",
// "nbw_95", "nbw_max", "nbw_mdev", "ebw", "ebwp", "mlr", "alr", "mrtr",
// "artr", "bas", "bar", "bns", "bnr", "st", "et", "tt", "tcca", "e".
extern const std::array<ReportField, 32> kReportFields;

// Every key of kReportFields, always, in that order.
void to_json(nlohmann::ordered_json& j, const ExternalNicInfo& info);

// The report body: a compact JSON array of the records in order, or the
// literal null when there are none. Fails when a figure is not finite.
base::Result<std::string> MarshalReport(const std::vector<ExternalNicInfo>& infos);

}  // namespace types
