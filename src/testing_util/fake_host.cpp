/*
 * Lays a file tree out in a temporary directory, then points the base library's host root at it
 * until the destructor resets it.
 */
#include "testing_util/fake_host.h"

#include "base/host_paths.h"

namespace testing_util {
namespace {

constexpr char kRoot[] = "host root's";

}  // namespace

FakeHost::FakeHost(const HostFiles& files) : root_(dir_.path() + "/" + kRoot) {
  // The placeholder brings the root directory into being even when `files` is empty.
  dir_.Write(std::string(kRoot) + "/.keep", "");
  for (const auto& [path, content] : files) Write(path, content);
  base::SetHostRoot(root_);
}

FakeHost::~FakeHost() { base::SetHostRoot(""); }

void FakeHost::Write(const std::string& host_path, const std::string& content) const {
  dir_.Write(kRoot + host_path, content);
}

std::string Describe(const HostFiles& files) {
  std::string text;
  for (const auto& [path, content] : files) text += path + "=[" + content + "] ";
  return text;
}

}  // namespace testing_util
