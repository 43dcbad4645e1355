/*
 * Turns a typed node request into one HTTP POST and the JSON answer into a node list. The public
 * calls go through post, which looks up the URL, encodes the request, hands the bytes to send and
 * decodes what comes back; the service's own code is checked after that. The first step that fails
 * ends the call with its error. send makes a new libcurl handle for each request and the const
 * calls only read the members, so they share nothing that changes.
 */
#include "dispatchcli/dispatch_client.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <utility>

#include "common/redact.h"
#include "dispatchcli/sign.h"
#include "httpreq/curl_setup.h"
#include "httpreq/easy.h"
#include "jsonread/reader.h"
#include "settings/settings.h"

namespace dispatchcli {
namespace {

using namespace std::chrono_literals;
using apitypes::dispatch::SpeedTestResp;
using apitypes::dispatch::SpeedTestTxResp;

constexpr long kMaxRedirects = 10;
// Without a line dialer nothing else bounds a connect that is never answered.
constexpr auto kDefaultConnectTimeout = 30s;

// JSON text with <, > and & written as \u003c, \u003e and \u0026, so that the
// body is safe to embed in HTML. Outside strings JSON has none of the three,
// so replacing them in the whole text only touches string contents.
std::string encodeBody(const nlohmann::ordered_json& req) {
  // The replace handler writes U+FFFD for invalid UTF-8; with the default strict handler dump
  // would throw on such a string. The indent of -1 gives one compact line.
  const std::string text = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string body;
  body.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        body += "\\u003c";
        break;
      case '>':
        body += "\\u003e";
        break;
      case '&':
        body += "\\u0026";
        break;
      default:
        body += c;
    }
  }
  return body;
}

}  // namespace

DispatchClient::DispatchClient(common::Logger logger, apiset::APISet apis, dialer::Dialer dialer)
    : logger_(std::move(logger)), apis_(std::move(apis)), dialer_(std::move(dialer)) {}

// Rebuilds the whole table, so entries of the set given to the constructor are gone afterwards.
void DispatchClient::SetDomain(const std::string& root) { apis_ = apiset::NewAPISet(root); }

void DispatchClient::SetCliTimeOut(std::chrono::milliseconds timeout) { timeout_ = timeout; }

void DispatchClient::SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

// Takes the shorter of the timeout and the time left. With a timeout of 5000 ms and 2000 ms left
// the result is 2000; with a timeout of 0 it is 2000 as well, since 0 means no timeout.
base::Result<long> DispatchClient::timeLimit() const {
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return static_cast<long>(timeout_.count());
  // Rounded up, so that 0.4 ms left becomes 1. Rounded down it would be 0, the value that libcurl
  // takes as no limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left <= 0ms) return base::Errorf("deadline exceeded");
  if (timeout_ > 0ms && timeout_ < left) return static_cast<long>(timeout_.count());
  return static_cast<long>(left.count());
}

// Shared by SpeedtestTx and SpeedtestRx. The signature is written into the caller's object, and
// one already there is kept: a request sent a second time goes out with its first signature, even
// if CreatedAt has changed since.
template <typename Req>
base::Result<NodeList> DispatchClient::signedNodeList(Req& req, const apiset::API& api) const {
  if (req.JobID.empty()) return base::Errorf("must give jobid of req");
  if (req.Sign.empty()) req.Sign = GenSign(req.CreatedAt);
  SpeedTestResp resp;
  resp.Code = -1;  // an answer without "code" is a failure
  base::Status status = post(api, req, resp);
  if (!status.ok()) return status;
  if (resp.Code != 0) return base::Errorf("code:%d errmsg:%s", resp.Code, resp.Message.c_str());
  // A member of a local variable is not moved on return by itself; without std::move the vector
  // would be copied.
  return std::move(resp.Nodes);
}

// Knows nothing of the service's "code": a 2xx answer that decodes is a success here, and the
// callers look at resp.Code. The typed request becomes ordered_json at the call, which keeps the
// keys in the order they were added.
template <typename Resp>
base::Status DispatchClient::post(const apiset::API& api, const nlohmann::ordered_json& req, Resp& resp) const {
  base::Result<std::string> url = apis_.URLOf(api);
  if (!url.ok()) return url.status();
  // Only the log gets the redacted form; the body sent below is made from req itself.
  logger_.Debugw(base::Sprintf("req of api=%s", api.c_str()), {{"req", common::Redacted(req)}});
  base::Result<std::string> body = send(*url, encodeBody(req));
  if (!body.ok()) return body.status();
  logger_.Debugf("resp of api=%s: %s", api, *body);
  base::Status decoded = jsonread::Decode(*body, resp);
  if (!decoded.ok()) return base::Errorf("marshal resp failed: %s, body: %s", decoded.message().c_str(), body->c_str());
  return {};
}

base::Result<NodeList> DispatchClient::SpeedtestTx(apitypes::dispatch::SpeedTestTxReq& req,
                                                   const apiset::API& api) const {
  return signedNodeList(req, api);
}

base::Result<NodeList> DispatchClient::SpeedtestRx(apitypes::dispatch::SpeedTestRxReq& req,
                                                   const apiset::API& api) const {
  return signedNodeList(req, api);
}

base::Result<NodeList> DispatchClient::SpeedTestTx(const apitypes::dispatch::SpeedTestTxReq& req,
                                                   const apiset::API& api) const {
  SpeedTestTxResp resp;
  base::Status status = post(api, req, resp);
  if (!status.ok()) return status;
  if (resp.Code != 0) return base::Errorf("code:%d errmsg:%s", resp.Code, resp.Message.c_str());
  return std::move(resp.Result.Data);
}

base::Result<std::string> DispatchClient::send(const std::string& url, const std::string& body) const {
  const base::Result<long> limit = timeLimit();
  if (!limit.ok()) return base::Errorf("send request failed: %s", limit.message().c_str());
  // Declared before easy, whose callbacks refer to it, so that it is destroyed after the handle.
  std::string answer;
  base::Result<std::unique_ptr<httpreq::Easy>> easy = httpreq::Easy::New(
      {.url = url, .headers = {"Content-Type: application/json"}, .max_redirects = kMaxRedirects},
      [&answer](const char* data, size_t size) {
        answer.append(data, size);
        return size;
      },
      // Only the last answer's body counts (after interim answers and redirects).
      [&answer](std::string_view line) {
        if (line.starts_with("HTTP/")) answer.clear();
      });
  if (!easy.ok()) return base::Errorf("send request failed: %s", easy.message().c_str());
  CURL* e = (*easy)->get();
  base::Status set = httpreq::FirstError({
      httpreq::SetOption(e, CURLOPT_POSTFIELDS, body.c_str()),
      httpreq::SetOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
      httpreq::SetOption(e, CURLOPT_SSL_VERIFYPEER, 1L),
      httpreq::SetOption(e, CURLOPT_SSL_VERIFYHOST, 2L),
      httpreq::SetOption(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
      httpreq::SetOption(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L),
      httpreq::SetOption(e, CURLOPT_TIMEOUT_MS, *limit),
      dialer_.Apply(e),
  });
  if (!set.ok()) return base::Errorf("send request failed: %s", set.message().c_str());
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    return base::Errorf("send request failed: %s", dialer::TransferError(code, (*easy)->ErrorText()).message().c_str());
  }
  const long status = (*easy)->ResponseCode();
  // A 204 passes with an empty body, which post then fails to decode.
  if (status < 200 || status > 299) return base::Errorf("http code %ld: %s", status, (*easy)->StatusText().c_str());
  return answer;
}

// The root is read from the settings once, here: a client made before a later settings::Install
// keeps its old URLs.
DispatchClient NewDispatchClient(common::Logger logger) {
  dialer::Dialer plain;
  plain.connect_timeout = kDefaultConnectTimeout;
  return DispatchClient(std::move(logger), apiset::NewAPISet(settings::Current().dispatch_root), std::move(plain));
}

// The dialer is used as given; kDefaultConnectTimeout is not added to it.
DispatchClient NewDispatchClientWithDialer(common::Logger logger, const std::string& root, dialer::Dialer dialer) {
  const std::string r = root.empty() ? settings::Current().dispatch_root : root;
  return DispatchClient(std::move(logger), apiset::NewAPISet(r), std::move(dialer));
}

}  // namespace dispatchcli
