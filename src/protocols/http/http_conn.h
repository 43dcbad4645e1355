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

#include "base/status.h"
#include "netutil/conn.h"
#include "protocols/http/transfer.h"

namespace http {

class HTTPConn : public netutil::Conn {
 public:
  // Sends the request, following up to 10 redirects, and returns once the
  // final response's headers are in. A failed transfer is an error (too
  // many redirects: "stopped after 10 redirects"; no headers by the
  // request's deadline: "no answer by the deadline"); any status is not.
  static base::Result<std::unique_ptr<HTTPConn>> Open(Request request);
  ~HTTPConn() override;
  HTTPConn(const HTTPConn&) = delete;
  HTTPConn& operator=(const HTTPConn&) = delete;

  // The answer (see Transfer).
  const Transfer& transfer() const { return *transfer_; }

  // Up to `len` bytes of the body, waiting for at least one; "EOF" at its end.
  netutil::IoResult Read(char* buf, size_t len) override;
  // Sends nothing: a count of 0 and no error.
  netutil::IoResult Write(const char* buf, size_t len) override;
  // Ends the transfer; a Read blocked in another thread returns an error.
  base::Status Close() override;

 private:
  HTTPConn() = default;

  base::Status start(Request request);
  // Moves the transfer on until `ready` holds, it ends, or Close is called.
  template <typename Ready>
  void driveUntil(Ready ready);
  void collectResult();
  void endTransfer();
  size_t buffered() const { return buffer_.size() - head_; }

  size_t onBody(const char* data, size_t size);

  CURLM* multi_ = nullptr;
  std::unique_ptr<Transfer> transfer_;
  bool attached_ = false;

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
