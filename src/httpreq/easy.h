// Easy: one HTTP transfer on a curl easy handle, set up the way every
// request here starts: the handle, its header list and its error text owned
// together, no signals, the body handed to a callback and each header line
// to another, the final answer's status text kept. The caller sets what is
// particular to its request on get() and drives the handle from one thread
// at a time; the handle stays in place while it transfers.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace httpreq {

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Redirects followed, over http and https only; 0: none followed.
  long max_redirects = 0;
};

class Easy {
 public:
  // What curl hands over of the body: returns the size taken; anything
  // else ends the transfer (CURL_WRITEFUNC_PAUSE pauses it). None: the body
  // is read and dropped.
  using OnBody = std::function<size_t(const char* data, size_t size)>;
  // Each header line as curl hands it over, line end included.
  using OnHeader = std::function<void(std::string_view line)>;

  static base::Result<std::unique_ptr<Easy>> New(const Request& request, OnBody on_body = {},
                                                 OnHeader on_header = {});
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return easy_; }
  // What curl wrote of the last failure; empty when it wrote nothing.
  const char* ErrorText() const { return error_; }
  // The status text of the last answer whose headers came in ("404 Not
  // Found"), the final one once the transfer has ended; empty before.
  const std::string& StatusText() const { return status_text_; }
  // The final answer's status code; 0 when none came.
  long ResponseCode() const;

 private:
  Easy(OnBody on_body, OnHeader on_header);
  base::Status configure(const Request& request);

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  const OnBody on_body_;
  const OnHeader on_header_;
  CURL* const easy_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::string status_text_;
};

}  // namespace httpreq
