#include "pullurl/fakeurls/fake_urls.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "testing_util/wait.h"

namespace fakeurls {
namespace {

// Every held request takes a server thread; checks run up to 100 at once.
constexpr size_t kServerThreads = 128;
constexpr size_t kChunkBytes = 32 * 1024;

}  // namespace

FakeUrls::FakeUrls() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->Get(R"(/ok/.*)", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      const std::string chunk(kChunkBytes, 'x');
      while (sink.write(chunk.data(), chunk.size())) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
      }
      return false;
    });
  });
  server_->Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("status", "text/plain");
  });
  server_->Get(R"(/redirect/(.*))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect("/ok/" + request.matches[1].str());
  });
  server_->Get(R"(/hold/.*)", [this](const httplib::Request&, httplib::Response& response) {
    hold();
    response.set_content("released", "text/plain");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  testing_util::WaitUntil([this] { return server_->is_running(); });
}

FakeUrls::~FakeUrls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeUrls::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void FakeUrls::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
  }
  released_.notify_all();
}

int FakeUrls::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

int FakeUrls::MaxHeld() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_held_;
}

void FakeUrls::hold() {
  std::unique_lock<std::mutex> lock(mu_);
  max_held_ = std::max(max_held_, ++held_);
  released_.wait(lock, [this] { return release_; });
  --held_;
}

}  // namespace fakeurls
