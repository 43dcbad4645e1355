// HTTPConn: one HTTP GET whose response body is read on demand, a small
// buffer at a time. It only downloads: Write sends nothing. One reader and
// any closer at once; Close from another thread ends a blocked Read.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/status.h"
#include "dialer/dialer.h"
#include "netutil/conn.h"
#include "protocols/http/transport.h"

namespace http {

class HTTPConn : public netutil::Conn {
 public:
  struct Request {
    std::string url;
    std::vector<std::string> headers;      // "Name: value"
    dialer::Dialer dialer;                 // opens every connection of the request
    const Transport* transport = nullptr;  // the pool to use; none: a private one
    base::Deadline deadline = base::kNoDeadline;  // for the answer's headers
  };

  // Sends the request, following up to 10 redirects, and returns once the
  // final response's headers are in. A failed transfer is an error (too
  // many redirects: "stopped after 10 redirects"; no headers by the
  // request's deadline: "no answer by the deadline"); any status is not.
  static base::Result<std::unique_ptr<HTTPConn>> Open(Request request);
  ~HTTPConn() override;
  HTTPConn(const HTTPConn&) = delete;
  HTTPConn& operator=(const HTTPConn&) = delete;

  int StatusCode() const { return status_code_; }
  // The status line after the version, as the server sent it: "404 Not Found".
  const std::string& StatusLine() const { return status_line_; }

  // Up to `len` bytes of the body, waiting for at least one; "EOF" at its end.
  netutil::IoResult Read(char* buf, size_t len) override;
  // Sends nothing: a count of 0 and no error.
  netutil::IoResult Write(const char* buf, size_t len) override;
  // Ends the transfer; a Read blocked in another thread returns an error.
  base::Status Close() override;

 private:
  explicit HTTPConn(Request request);

  base::Status start();
  base::Status configure();
  // Moves the transfer on until `ready` holds, it ends, or Close is called.
  template <typename Ready>
  void driveUntil(Ready ready);
  void collectResult();
  void endTransfer();
  size_t buffered() const { return buffer_.size() - head_; }

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  const Request request_;
  std::shared_ptr<const void> pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_detail_[CURL_ERROR_SIZE] = {};
  bool attached_ = false;

  // The response as it arrives; a redirect's or an interim answer's headers
  // are replaced by the next one's.
  int status_code_ = 0;
  std::string status_line_;
  bool saw_location_ = false;
  bool headers_done_ = false;

  // Body bytes not read yet are buffer_[head_, end); curl is paused while
  // the buffer is full.
  std::vector<char> buffer_;
  size_t head_ = 0;
  bool paused_ = false;

  bool done_ = false;
  base::Status result_;

  std::mutex io_mutex_;  // held by Read, and by Close when no Read runs
  std::atomic<bool> closed_{false};
};

}  // namespace http
