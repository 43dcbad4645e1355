/*
 * Turns curl's push-style body delivery into blocking reads. Open attaches one transfer to a multi
 * handle of its own and drives it on the caller's thread; nothing runs in the background, so
 * afterwards the body moves only while Read runs. onBody fills the buffer that Read empties.
 * io_mutex_ covers the transfer and the buffer, while closed_ is atomic so that Close can
 * interrupt a Read that holds the mutex.
 */
#include "protocols/http/http_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "httpreq/curl_setup.h"

namespace http {
namespace {

// Enough to keep curl busy between two reads of a measured connection.
constexpr size_t kBufferLimit = 64 * 1024;
// Close wakes the poll at once; this only bounds a wait curl has no timer for.
constexpr int kPollMillis = 1000;

}  // namespace

base::Result<std::unique_ptr<HTTPConn>> HTTPConn::Open(Request request) {
  std::unique_ptr<HTTPConn> conn(new HTTPConn());
  base::Status status = conn->start(std::move(request));
  if (!status.ok()) return status;
  const base::Deadline deadline = conn->transfer_->request().deadline;
  conn->driveUntil(
      [&] { return conn->transfer_->Answered() || std::chrono::steady_clock::now() >= deadline; });
  status = conn->transfer_->OpenStatus(conn->done_ ? conn->result_ : base::Status());
  if (!status.ok()) return status;
  return conn;
}

HTTPConn::~HTTPConn() {
  // The easy handle has to leave the multi handle before either of them is freed.
  endTransfer();
  transfer_.reset();
  curl_multi_cleanup(multi_);
}

base::Status HTTPConn::start(Request request) {
  base::Result<std::unique_ptr<Transfer>> transfer =
      Transfer::New(std::move(request), [this](const char* data, size_t size) { return onBody(data, size); });
  if (!transfer.ok()) return transfer.status();
  transfer_ = std::move(*transfer);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return base::Errorf("cannot start a transfer: out of memory");
  const CURLMcode added = curl_multi_add_handle(multi_, transfer_->easy());
  if (added != CURLM_OK) return base::Errorf("cannot start a transfer: %s", curl_multi_strerror(added));
  attached_ = true;
  return {};
}

template <typename Ready>
void HTTPConn::driveUntil(Ready ready) {
  while (true) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) {
      done_ = true;
      result_ = base::Errorf("%s", curl_multi_strerror(performed));
    }
    collectResult();
    // Tested before the poll, as curl may have delivered enough already. A Close that lands
    // between this test and the poll is not lost: curl_multi_wakeup makes the next poll return at
    // once.
    if (ready() || done_ || closed_) return;
    // The deadline bounds only the wait for the answer's headers.
    const std::chrono::milliseconds poll(kPollMillis);
    const auto wait = transfer_->Answered() ? poll : base::Within(poll, transfer_->request().deadline);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

void HTTPConn::collectResult() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    done_ = true;
    result_ = transfer_->Ended(message->data.result);
  }
}

void HTTPConn::endTransfer() {
  if (!attached_) return;
  curl_multi_remove_handle(multi_, transfer_->easy());
  attached_ = false;
}

netutil::IoResult HTTPConn::Read(char* buf, size_t len) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (buffered() == 0 && !done_ && !closed_) {
    if (paused_) {
      // Cleared before the call, because curl may run onBody inside it and onBody may pause again.
      paused_ = false;
      curl_easy_pause(transfer_->easy(), CURLPAUSE_CONT);
    }
    driveUntil([this] { return buffered() > 0; });
  }
  if (closed_) {
    endTransfer();
    return {0, base::Errorf("read on closed response body")};
  }
  // Buffered bytes go out first; the end or the error shows only once they are gone, and every
  // later Read repeats it.
  if (buffered() == 0) return {0, result_.ok() ? netutil::Eof() : result_};
  const size_t count = std::min(len, buffered());
  std::memcpy(buf, buffer_.data() + head_, count);
  head_ += count;
  return {count, {}};
}

netutil::IoResult HTTPConn::Write(const char*, size_t) { return {}; }

base::Status HTTPConn::Close() {
  if (closed_.exchange(true)) return {};
  curl_multi_wakeup(multi_);
  // A Read in another thread owns the transfer; it ends it when it wakes.
  std::unique_lock<std::mutex> lock(io_mutex_, std::try_to_lock);
  if (lock.owns_lock()) endTransfer();
  return {};
}

size_t HTTPConn::onBody(const char* data, size_t size) {
  // An empty buffer takes a chunk of any size, so a large one cannot stay refused for good. With
  // 60000 bytes waiting, a 16384-byte chunk would make 76384, over 65536: curl keeps it and offers
  // it again after the pause.
  if (buffered() > 0 && buffered() + size > kBufferLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  buffer_.insert(buffer_.end(), data, data + size);
  return size;
}

}  // namespace http
