/*
 * Registers path-based handlers on a test HTTP server, with a mutex guarding the flags and
 * counters they share with the test's own thread. Requests under /hold park on a condition
 * variable until release_ is set, and endless /ok bodies poll stopping_ between chunks. The
 * destructor sets both flags before it drops the server.
 */
#include "pullurl/fakeurls/fake_urls.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>

namespace fakeurls {
namespace {

constexpr size_t kChunkBytes = 32 * 1024;

}  // namespace

FakeUrls::FakeUrls(const std::string& ns, const std::string& host) {
  server_ = std::make_unique<testing_util::NsHttpServer>(ns, host, [this](httplib::Server& s) { routes(s); });
  if (server_->Port() <= 0) std::abort();
}

void FakeUrls::routes(httplib::Server& server) {
  server.Get(R"(/ok/.*)", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      const std::string chunk(kChunkBytes, 'x');
      while (sink.write(chunk.data(), chunk.size())) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
      }
      // Returning false without marking the sink done breaks the transfer off, so the client never
      // sees a regular end of body.
      return false;
    });
  });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    response.set_content("status", "text/plain");
  });
  server.Get(R"(/redirect/(.*))", [](const httplib::Request& request, httplib::Response& response) {
    // The target has no host, so the client resolves it against this same server.
    response.set_redirect("/ok/" + request.matches[1].str());
  });
  server.Get(R"(/hold/.*)", [this](const httplib::Request&, httplib::Response& response) {
    hold();
    response.set_content("released", "text/plain");
  });
}

FakeUrls::~FakeUrls() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    stopping_ = true;
  }
  // Wakes parked handlers before the server goes, since they would otherwise wait on with nobody
  // left to release them.
  released_.notify_all();
  server_.reset();
}

std::string FakeUrls::Url(const std::string& path) const { return server_->Url(path); }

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
  // release_ is never reset, so a request arriving after Release passes without waiting, though it
  // still counts towards max_held_.
  released_.wait(lock, [this] { return release_; });
  --held_;
}

}  // namespace fakeurls
