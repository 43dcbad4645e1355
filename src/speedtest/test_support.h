// Loopback peers, a hand-fed controller and small builders shared by the
// engine's tests. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "node/server.h"
#include "speed_controler/controller.h"
#include "speed_controler/open_controller.h"
#include "speedtest/client.h"
#include "speedtest/speed_tester.h"

namespace speedtest {

inline constexpr units::Size kTestBlock(32768);  // 4096 bytes

// A framed upload sink (the real server node, in process) that can go away
// and come back on the same port.
class SinkNode {
 public:
  SinkNode() { start("127.0.0.1:0"); }

  const std::string& address() const { return address_; }
  size_t connections() const { return server_ ? server_->connections() : 0; }

  // Closes the listener and every connection.
  void Stop() { server_.reset(); }
  void Restart() { start(address_); }

 private:
  void start(const std::string& address) {
    node::Options options;
    options.tcp = address;
    server_ = std::make_unique<node::Server>(options, common::Logger());
    const base::Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.message();
    address_ = server_->listening().at(0).address;
  }

  std::unique_ptr<node::Server> server_;
  std::string address_;
};

// A controller that lets writes through only as the test allows them.
class GateController : public speed_controler::Controller {
 public:
  void Update(double) override {}
  void Take() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_ || tokens_ > 0; });
    if (!open_) --tokens_;
  }
  // A writer on a loop is not told of Allow: it looks again a little later.
  ratelimit::Grant Book(int64_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t count = open_ ? max : std::min<int64_t>(max, tokens_);
    if (!open_) tokens_ -= static_cast<int>(count);
    return {count, std::chrono::steady_clock::now() + std::chrono::milliseconds(count == 0 ? 1 : 0)};
  }

  void Allow(int tokens) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tokens_ += tokens;
    }
    cv_.notify_all();
  }
  // Every later Take passes at once.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tokens_ = 0;
  bool open_ = false;
};

// A real open-loop controller at `blocks_per_second` blocks of kTestBlock.
inline std::shared_ptr<speed_controler::Controller> SlowController(double blocks_per_second = 20) {
  auto controller = speed_controler::NewOpenController(
      common::Logger(), {.ExpectRate = blocks_per_second * static_cast<double>(kTestBlock.bits()),
                         .Bs = static_cast<double>(kTestBlock.bits())});
  EXPECT_TRUE(controller.ok()) << controller.message();
  return controller.ok() ? *controller : nullptr;
}

inline ConnSpec ConnTo(const std::string& remote, const std::string& local = "127.0.0.1") {
  ConnSpec conn;
  conn.RemoteAddr = remote;
  conn.LocalAddr = local;
  return conn;
}

// A valid one-line plan measured on "lo" with kTestBlock blocks.
inline Spec LoopbackSpec(std::vector<ConnSpec> conns) {
  Spec spec;
  spec.StatNic = "lo";
  spec.TestDuration = std::chrono::seconds(10);
  spec.SizePerWriteByte = kTestBlock;
  spec.SizePerReadByte = kTestBlock;
  spec.Conns = std::move(conns);
  return spec;
}

// Starts a client; stops it and waits for its end at the end. `release`
// runs between the two, to free a write that a test holds.
class RunningClient {
 public:
  explicit RunningClient(std::unique_ptr<Client> client, std::function<void()> release = [] {})
      : client_(std::move(client)), release_(std::move(release)) {
    client_->Start();
  }
  ~RunningClient() { Stop(); }
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  Client* operator->() const { return client_.get(); }

  // Stops the client once and waits for its end.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    client_->Stop();
    release_();
    client_->Wait();
  }

 private:
  std::unique_ptr<Client> client_;
  std::function<void()> release_;
  bool stopped_ = false;
};

}  // namespace speedtest
