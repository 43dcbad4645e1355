/*
 * Runs an httplib server on a thread of its own, which first moves into the requested namespace
 * and then binds and listens. The constructor waits on a promise for the bound port, so callers
 * can use the URL at once; the destructor stops the server and joins the thread. The collector
 * builds on this with one POST route that stores bodies under a mutex, as requests arrive on
 * server threads.
 */
#include "testing_util/ns_http_server.h"

#include <httplib.h>

#include <future>

#include "testing_util/lab.h"
#include "testing_util/wait.h"

namespace testing_util {
namespace {

// Every streaming or held answer takes a server thread of its own.
constexpr size_t kServerThreads = 128;

}  // namespace

NsHttpServer::NsHttpServer(const std::string& ns, const std::string& host, const Routes& routes, int port)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  // httplib takes ownership of the pool returned here.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  routes(*server_);
  std::promise<int> bound;
  thread_ = std::thread([this, ns, port, &bound] {
    // Entering the namespace must come before the bind, since a socket belongs to the namespace of
    // the thread that creates it. It happens on this thread, so the caller stays where it was.
    if (!ns.empty() && !EnterNetns(ns).ok()) {
      bound.set_value(-1);
      return;
    }
    const int at = port == 0 ? server_->bind_to_any_port(host_) : (server_->bind_to_port(host_, port) ? port : -1);
    bound.set_value(at);
    if (at > 0) server_->listen_after_bind();
  });
  port_ = bound.get_future().get();
  // Stopping a server that has not started listening yet would not stop it.
  if (port_ > 0) WaitUntil([this] { return server_->is_running(); });
}

NsHttpServer::~NsHttpServer() {
  // Stopping makes the listen call return; without it the join would wait forever.
  server_->stop();
  thread_.join();
}

std::string NsHttpServer::Url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

Collector::Collector(const std::string& ns) {
  server_ = std::make_unique<NsHttpServer>(ns, "127.0.0.1", [this](httplib::Server& s) {
    s.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
  });
}

std::vector<std::string> Collector::Bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

}  // namespace testing_util
