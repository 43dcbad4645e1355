/*
 * Keeps one host root string, taken from the environment on first use, and puts it before paths.
 */
#include "base/host_paths.h"

#include <cstdlib>
#include <mutex>

namespace base {
namespace {

std::mutex mu;

std::string& Root() {
  static std::string root = [] {
    const char* env = std::getenv("SPEEDTEST_HOST_ROOT");
    return std::string(env ? env : "");
  }();
  return root;
}

}  // namespace

// Plain concatenation: root "/host" and "/etc/x" give "/host/etc/x".
std::string HostPath(const std::string& absolute_path) {
  std::lock_guard<std::mutex> lock(mu);
  return Root() + absolute_path;
}

void SetHostRoot(std::string root) {
  std::lock_guard<std::mutex> lock(mu);
  Root() = std::move(root);
}

}  // namespace base
