/*
 * Runs an HTTP server on its own thread and answers POSTs from lists of answers set per path. The
 * server's handlers and the calling thread share the scripts, the counters and the request log,
 * all guarded by one mutex. A request is logged before its answer is chosen, so requests that end
 * in 404 show up in the log too.
 */
#include "dispatchcli/fakedispatch/fake_dispatch.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "testing_util/wait.h"

namespace fakedispatch {

FakeDispatch::FakeDispatch() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    const std::optional<Answer> answer = Take(request);
    if (!answer) {
      response.status = 404;
      return;
    }
    // Take has released the mutex by now, so a slow answer does not block Script, Requests or
    // other handlers.
    std::this_thread::sleep_for(answer->delay);
    response.status = answer->status;
    response.set_content(answer->body, "application/json");
  });
  // Binding happens before the thread starts, so Root() has its port as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  testing_util::WaitUntil([this] { return server_->is_running(); });
}

std::optional<Answer> FakeDispatch::Take(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back({request.path, request.remote_addr, request.get_header_value("Content-Type"), request.body,
                       nlohmann::ordered_json::parse(request.body, nullptr, false)});
  // A body that does not parse gives a discarded value here, not an exception.
  if (requests_.back().json.is_discarded()) requests_.back().json = nullptr;
  const auto script = scripts_.find(request.path);
  if (script == scripts_.end() || script->second.empty()) return std::nullopt;
  size_t& next = answered_[request.path];
  // With two answers, next runs 0, 1, 2 and picks entries 0, 1, 1. The empty list is ruled out
  // above, so size() - 1 cannot wrap.
  const Answer& answer = script->second[std::min(next, script->second.size() - 1)];
  ++next;
  // The copy is made under the lock, since Script may replace the list later.
  return answer;
}

FakeDispatch::~FakeDispatch() {
  // Stopping makes listen_after_bind return, without which the join would wait forever.
  server_->stop();
  thread_.join();
}

std::string FakeDispatch::Root() const { return "http://127.0.0.1:" + std::to_string(port_); }

settings::Settings FakeDispatch::Settings() const {
  settings::Settings s = settings::Defaults();
  s.dispatch_root = Root();
  s.node_detect_host = Root();
  return s;
}

void FakeDispatch::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path] = std::move(answers);
  // A new script starts at its first answer, even on a path that was already used.
  answered_[path] = 0;
}

std::vector<Request> FakeDispatch::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

ClosedPort::ClosedPort(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in addr lets bind choose a free port; getsockname then writes the chosen one back into
  // addr for connect and port_.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (type == SOCK_DGRAM && connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

std::string RxAnswer(int code, const std::string& message, const nlohmann::ordered_json& nodes) {
  return nlohmann::ordered_json{{"code", code}, {"message", message}, {"node_list", nodes}}.dump();
}

std::string TxAnswer(int code, const std::string& message, const nlohmann::ordered_json& nodes) {
  return nlohmann::ordered_json{{"code", code}, {"message", message}, {"result", {{"data", nodes}}}}.dump();
}

}  // namespace fakedispatch
