// The client of the dispatch service: signed JSON POSTs to the APIs of an
// APISet, and the node list calls built on them. Each request uses a fresh
// connection opened through the client's dialer; TLS is verified. The proxy
// that the environment names (https_proxy or HTTPS_PROXY, http_proxy,
// all_proxy, no_proxy) is used, for hosts that reach the service only
// through one; the connection to the proxy still goes through the dialer,
// so it leaves through the line. The const calls may run from many threads
// at once; SetDomain, SetCliTimeOut and SetDeadline must not run while
// requests are in flight.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apitypes/dispatch.h"
#include "base/status.h"
#include "common/logger.h"
#include "dialer/dialer.h"
#include "dispatchcli/apiset/apiset.h"

namespace dispatchcli {

using apitypes::dispatch::NodeInSTResp;
using NodeList = std::vector<NodeInSTResp>;

// The SN node requests carry when the host has none.
inline constexpr char kDefaultSN[] = "pelt_x86_no_sn";

class DispatchClient {
 public:
  DispatchClient(common::Logger logger, apiset::APISet apis, dialer::Dialer dialer);

  // Replaces the API table by NewAPISet(root).
  void SetDomain(const std::string& root);
  // An overall time limit per request; 0 (the default) for none.
  void SetCliTimeOut(std::chrono::milliseconds timeout);
  // The moment by which every request has ended: one still running then is
  // given up, one begun later fails at once. A caller that must finish by
  // then (its test ends) is never held past it by a service that does not
  // answer.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // Nodes from a "node_list" answer. Fail with "must give jobid of req"
  // before sending when JobID is empty; sign the request in place when Sign
  // is empty; an answer without a "code" fails as code -1.
  base::Result<NodeList> SpeedtestTx(apitypes::dispatch::SpeedTestTxReq& req, const apiset::API& api) const;
  base::Result<NodeList> SpeedtestRx(apitypes::dispatch::SpeedTestRxReq& req, const apiset::API& api) const;

  // Nodes from a "result"."data" answer; the caller signs the request.
  base::Result<NodeList> SpeedTestTx(const apitypes::dispatch::SpeedTestTxReq& req, const apiset::API& api) const;

 private:
  template <typename Req>
  base::Result<NodeList> signedNodeList(Req& req, const apiset::API& api) const;

  // One signed JSON POST whose answer is decoded into `resp`.
  template <typename Resp>
  base::Status post(const apiset::API& api, const nlohmann::ordered_json& req, Resp& resp) const;

  // The body of a 2xx answer to the POST of `body` to `url`.
  base::Result<std::string> send(const std::string& url, const std::string& body) const;

  common::Logger logger_;
  apiset::APISet apis_;
  dialer::Dialer dialer_;
  // CURLOPT_TIMEOUT_MS for a request begun now: 0 for no limit; fails once
  // the deadline has passed.
  base::Result<long> timeLimit() const;

  std::chrono::milliseconds timeout_{0};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// The default dispatch root, connections through no particular line.
DispatchClient NewDispatchClient(common::Logger logger);

// Every connection opened through `dialer` (a line-bound dialer); `root`
// empty means the default dispatch root.
DispatchClient NewDispatchClientWithDialer(common::Logger logger, const std::string& root, dialer::Dialer dialer);

}  // namespace dispatchcli
