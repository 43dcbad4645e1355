// Transfer: one GET of the transport on an httpreq::Easy, set up the one
// way that both connection forms share (redirects followed up to 10, never
// through a proxy, every socket opened by the request's dialer, connections
// taken from a pool of the request's or of its own), with the final
// answer's status line read from its headers. Whoever drives the handle
// uses it from one thread at a time.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/status.h"
#include "dialer/dialer.h"
#include "httpreq/easy.h"
#include "protocols/http/transport.h"

namespace http {

struct Request {
  std::string url;
  std::vector<std::string> headers;      // "Name: value"
  dialer::Dialer dialer;                 // opens every connection of the request
  const Transport* transport = nullptr;  // the pool to use; none: a private one
  base::Deadline deadline = base::kNoDeadline;  // for the answer's headers
};

class Transfer {
 public:
  // What curl hands over of the body: the chunk taken whole (its size) or
  // CURL_WRITEFUNC_PAUSE, after which curl hands the same chunk over again
  // once resumed.
  using OnBody = std::function<size_t(const char* data, size_t size)>;
  // The final answer's headers are in.
  using OnAnswer = std::function<void()>;

  static base::Result<std::unique_ptr<Transfer>> New(Request request, OnBody on_body, OnAnswer on_answer = {});
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_->get(); }
  const Request& request() const { return request_; }

  // Whether the final answer's headers are in: interim answers and the
  // redirects curl follows are not it.
  bool Answered() const { return answered_; }
  int StatusCode() const { return status_code_; }
  // The status line after the version, as the server sent it: "404 Not Found".
  const std::string& StatusLine() const { return status_line_; }

  // The outcome of the transfer that curl ended with `code`.
  base::Status Ended(CURLcode code) const;
  // What opening the transfer reports when it stopped waiting for the
  // answer, `ended` being the transfer's outcome once it has ended: that
  // outcome's error, else nothing once answered, else "no answer by the
  // deadline".
  base::Status OpenStatus(const base::Status& ended) const;

 private:
  Transfer(Request request, OnAnswer on_answer);
  base::Status configure(OnBody on_body);

  void onHeader(std::string_view line);

  const Request request_;
  const OnAnswer on_answer_;
  std::optional<Transport> own_pool_;  // when the request names none
  std::shared_ptr<const void> pool_;
  std::unique_ptr<httpreq::Easy> easy_;

  // The answer as it arrives; a redirect's or an interim answer's headers
  // are replaced by the next one's.
  int status_code_ = 0;
  std::string status_line_;
  bool saw_location_ = false;
  bool answered_ = false;
};

}  // namespace http
