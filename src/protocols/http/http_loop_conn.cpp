/*
 * Counts a download's bytes on an event loop without keeping them. ReadBlock sets how many it
 * wants and returns "again" until onBody has counted them or Done has recorded the end; the waker
 * then tells the session to ask again.
 */
#include "protocols/http/http_loop_conn.h"

#include <utility>

namespace http {

base::Result<std::unique_ptr<HTTPLoopConn>> HTTPLoopConn::Start(evloop::Loop& loop, Request request) {
  std::unique_ptr<HTTPLoopConn> conn(new HTTPLoopConn());
  base::Result<std::shared_ptr<LoopMulti>> multi = LoopMulti::Of(loop);
  if (!multi.ok()) return multi.status();
  conn->multi_ = std::move(*multi);
  // The object stays at this heap address, so the callbacks may hold a reference while the
  // unique_ptr moves.
  HTTPLoopConn& self = *conn;
  base::Result<std::unique_ptr<Transfer>> transfer = Transfer::New(
      std::move(request), [&self](const char*, size_t size) { return self.onBody(size); },
      [&self] { self.multi_->Wake(self); });
  if (!transfer.ok()) return transfer.status();
  conn->transfer_ = std::move(*transfer);
  base::Status added = conn->multi_->Add(conn->transfer_->easy(), *conn);
  if (!added.ok()) return added;
  conn->attached_ = true;
  return conn;
}

HTTPLoopConn::~HTTPLoopConn() { end(); }

speedtest::IoStep HTTPLoopConn::WriteBlock(const char*, size_t) { return {}; }

speedtest::IoStep HTTPLoopConn::ReadBlock(size_t n) {
  if (closed_) return {false, {0, base::Errorf("read on closed response body")}};
  if (received_ < n && !ended_) {
    wanted_ = n;
    if (paused_) {
      paused_ = false;
      // curl may hand the chunk it kept over at once.
      curl_easy_pause(transfer_->easy(), CURLPAUSE_CONT);
    }
    if (received_ < n && !ended_) return {true, {}};
  }
  wanted_ = 0;
  if (received_ >= n) {
    // The surplus stays: a 16384-byte chunk for a 1000-byte block leaves 15384, which serves the
    // next 15 blocks without curl.
    received_ -= n;
    return {false, {n, {}}};
  }
  // The remainder is reported once; later reads give 0 bytes with the same status.
  return {false, {std::exchange(received_, 0), result_.ok() ? netutil::Eof() : result_}};
}

base::Status HTTPLoopConn::Close() {
  end();
  return {};
}

void HTTPLoopConn::end() {
  closed_ = true;
  if (attached_) multi_->Remove(transfer_->easy());
  attached_ = false;
}

size_t HTTPLoopConn::onBody(size_t size) {
  // A chunk is taken whole, even past the block: what is over counts
  // towards the next one.
  if (received_ >= wanted_) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  received_ += size;
  if (received_ >= wanted_) multi_->Wake(*this);
  return size;
}

void HTTPLoopConn::Done(CURLcode code) {
  ended_ = true;
  result_ = transfer_->Ended(code);
  Woken();
}

void HTTPLoopConn::Woken() {
  if (wake_) wake_();
}

}  // namespace http
