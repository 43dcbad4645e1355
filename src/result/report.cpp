#include "result/report.h"

#include <curl/curl.h>

#include <memory>

#include "common/redact.h"
#include "dialer/dialer.h"
#include "httpreq/curl_setup.h"
#include "types/bitps_detail.h"

namespace result {
namespace {

// The report as the log shows it: the SN masked, the rest as posted.
std::string loggedReport(std::vector<types::ExternalNicInfo> records) {
  for (types::ExternalNicInfo& r : records) r.SN = common::Masked(r.SN);
  const base::Result<std::string> text = types::MarshalReport(records);
  return text.ok() ? *text : text.message();
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

types::ExternalNicInfo NewReportRecord(const Result& r, const LineReport& line, const std::string& sn,
                                       const std::string& tcpCca) {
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
  logger.Infow("report to " + url + (mode == "rx" ? ", res: " : ", res:") + loggedReport(records));

  httpreq::InitCurlOnce();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  // The body goes out bare: no content type, no waiting for "100 Continue".
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  if (easy == nullptr || headers == nullptr) {
    logger.Errorw("create req error: out of memory");
    return;
  }
  char detail[CURL_ERROR_SIZE] = {};
  const curl_write_callback sink = &discard;
  CURL* e = easy.get();
  const base::Status set = httpreq::FirstError({
      httpreq::SetOption(e, CURLOPT_URL, url.c_str()),
      httpreq::SetOption(e, CURLOPT_POSTFIELDS, body->c_str()),
      httpreq::SetOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())),
      httpreq::SetOption(e, CURLOPT_HTTPHEADER, headers),
      httpreq::SetOption(e, CURLOPT_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      httpreq::SetOption(e, CURLOPT_FOLLOWLOCATION, 1L),
      httpreq::SetOption(e, CURLOPT_MAXREDIRS, 10L),
      httpreq::SetOption(e, CURLOPT_WRITEFUNCTION, sink),
      httpreq::SetOption(e, CURLOPT_ERRORBUFFER, detail),
      httpreq::SetOption(e, CURLOPT_NOSIGNAL, 1L),
      httpreq::SetOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
  });
  if (!set.ok()) {
    logger.Errorw("create req error: " + set.message());
    return;
  }
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    logger.Errorw("post speedtest res error: " + dialer::TransferError(code, detail).message());
    return;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 206) logger.Errorw("unexpected response code: " + std::to_string(status));
}

}  // namespace result
