// HTTPLoopConn: HTTPConn's loop form, one GET driven by its loop's multi
// handle. Its body is counted and dropped as curl hands it over, never
// copied: a block read takes only what its block still lacks, and curl is
// paused while no block is wanted, so a connection that is not read stops
// taking bytes as a socket that is not read does. It has no descriptor of
// its own (curl may change sockets over redirects): it wakes its session
// itself. Used by its loop's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/status.h"
#include "evloop/loop.h"
#include "protocols/http/loop_multi.h"
#include "protocols/http/transfer.h"
#include "speedtest/loop_conn.h"

namespace http {

class HTTPLoopConn : public speedtest::LoopConn, private LoopMulti::Listener {
 public:
  // Sends `request` from `loop`, following up to 10 redirects. REQUIRES: on
  // `loop`'s thread.
  static base::Result<std::unique_ptr<HTTPLoopConn>> Start(evloop::Loop& loop, Request request);
  ~HTTPLoopConn() override;  // Close

  // The answer so far (see Transfer).
  const Transfer& transfer() const { return *transfer_; }
  bool Ended() const { return ended_; }
  // Opening's outcome once answered or ended: see Transfer::OpenStatus.
  base::Status OpenStatus() const { return transfer_->OpenStatus(result_); }

  int fd() const override { return -1; }
  // Called when the answer's headers are in, the transfer ends, or a block
  // read that returned "again" may go on.
  void SetWaker(std::function<void()> wake) override { wake_ = std::move(wake); }
  // Sends nothing: a count of 0 and no error.
  speedtest::IoStep WriteBlock(const char* block, size_t len) override;
  // `n` bytes of the body; at its end what is left of them with "EOF", or
  // with the transfer's error.
  speedtest::IoStep ReadBlock(size_t n) override;
  // Ends the transfer; later reads fail.
  base::Status Close() override;

 private:
  HTTPLoopConn() = default;

  void end();
  size_t onBody(size_t size);
  void Done(CURLcode code) override;
  void Woken() override;

  std::shared_ptr<LoopMulti> multi_;
  std::unique_ptr<Transfer> transfer_;
  std::function<void()> wake_;
  bool attached_ = false;  // to the multi handle
  bool closed_ = false;

  size_t wanted_ = 0;    // of the block being read; 0 between blocks
  size_t received_ = 0;  // body bytes not yet reported
  bool paused_ = false;
  bool ended_ = false;
  base::Status result_;  // once ended
};

}  // namespace http
