/*
 * Flattens a line's Result into a report record and posts a batch of records in one HTTP request
 * through libcurl. NewReportRecord fills the record, and PostReport encodes the batch, logs it
 * with the SN masked, sets up the transfer and runs it. Each step of the post runs only if the one
 * before succeeded; a failure is logged and ends the call, and the caller is not told.
 */
#include "result/report.h"

#include <curl/curl.h>

#include <memory>

#include "common/redact.h"
#include "dialer/dialer.h"
#include "httpreq/curl_setup.h"
#include "httpreq/easy.h"
#include "types/bitps_detail.h"

namespace result {
namespace {

// The report as the log shows it: the SN masked, the rest as posted.
std::string loggedReport(std::vector<types::ExternalNicInfo> records) {
  // The vector was passed by value, so the masking changes this copy and not the records that are
  // posted.
  for (types::ExternalNicInfo& r : records) r.SN = common::Masked(r.SN);
  const base::Result<std::string> text = types::MarshalReport(records);
  return text.ok() ? *text : text.message();
}

}  // namespace

types::ExternalNicInfo NewReportRecord(const Result& r, const LineReport& line, const std::string& sn,
                                       const std::string& tcpCca) {
  // Any mode other than "rx" counts as sending. This picks the rates and their details, while the
  // byte totals are reported for both directions.
  const bool recv = line.mode == "rx";
  const types::BitpsDetail detail = recv ? r.RecvBitpsDetail() : r.SendBitpsDetail();
  types::ExternalNicInfo info;
  info.From = line.from;
  info.Mode = line.mode;
  info.IPProto = line.ipProto;
  info.Result = r.Code;
  info.SN = sn;
  info.BindNIC = line.bindNic;
  info.BindIP = line.bindIp;
  info.StatNIC = r.Nic;
  info.AppBps = recv ? r.RecvBitps : r.SendBitps;
  info.Bps95 = detail.Bps95;
  info.BpsMax = detail.BpsMax;
  info.BpsMdev = detail.BpsMdev;
  info.NICBps = recv ? r.RecvNicBitps : r.SendNicBitps;
  info.NICBps95 = detail.NICBps95;
  info.NICBpsMax = detail.NICBpsMax;
  info.NICBpsMdev = detail.NICBpsMdev;
  info.ExpBps = static_cast<double>(line.expBps);
  info.ExpBpsPercent = line.expPercent;
  info.MaxLossRate = r.MaxDropRate;
  info.AvgLossRate = r.DropRate;
  info.BytesAppSend = r.SumSendByte;
  info.BytesAppRecv = r.SumRecvByte;
  info.BytesNicSend = r.SumSendNicByte;
  info.BytesNicRecv = r.SumRecvNicByte;
  info.StartTime = line.start;
  info.EndTime = line.end;
  info.TotalTime = r.Interval;
  info.TcpCCA = tcpCca;
  // A figure that is not finite fails the whole report body anyway.
  const base::Result<std::string> extra = types::Marshal(detail);
  if (extra.ok()) info.Extra = *extra;
  return info;
}

void PostReport(const common::Logger& logger, const std::string& mode, const std::string& url,
                const std::vector<types::ExternalNicInfo>& records, std::chrono::milliseconds timeout) {
  const base::Result<std::string> body = types::MarshalReport(records);
  if (!body.ok()) {
    logger.Errorw("create req error: " + body.message());
    return;
  }
  // Logged before the transfer is set up, so the figures are in the log even when the post fails.
  logger.Infow("report to " + url + (mode == "rx" ? ", res: " : ", res:") + loggedReport(records));

  // The body goes out bare: no content type, no waiting for "100 Continue".
  base::Result<std::unique_ptr<httpreq::Easy>> easy =
      httpreq::Easy::New({.url = url, .headers = {"Content-Type:", "Expect:"}, .max_redirects = 10});
  if (!easy.ok()) {
    logger.Errorw("create req error: " + easy.message());
    return;
  }
  CURL* e = (*easy)->get();
  // libcurl keeps the POSTFIELDS pointer without copying the data, so `body` must stay alive and
  // unchanged until curl_easy_perform returns. The casts match the types libcurl reads for each
  // option, and a timeout of 0 would mean no limit.
  const base::Status set = httpreq::FirstError({
      httpreq::SetOption(e, CURLOPT_POSTFIELDS, body->c_str()),
      httpreq::SetOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())),
      httpreq::SetOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
  });
  if (!set.ok()) {
    logger.Errorw("create req error: " + set.message());
    return;
  }
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    logger.Errorw("post speedtest res error: " + dialer::TransferError(code, (*easy)->ErrorText()).message());
    return;
  }
  // A completed transfer can still carry an error status, so it is checked separately. Only 200
  // and 206 pass; even a 204 is logged as unexpected.
  const long status = (*easy)->ResponseCode();
  if (status != 200 && status != 206) logger.Errorw("unexpected response code: " + std::to_string(status));
}

}  // namespace result
