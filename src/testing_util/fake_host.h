// A fake host file tree: while it lives, base::HostPath() resolves below
// it. Its root holds a space and a quote, so code that hands host paths to
// a shell must quote them. For tests only; one at a time per process.
#pragma once

#include <map>
#include <string>

#include "testing_util/temp_dir.h"

namespace testing_util {

using HostFiles = std::map<std::string, std::string>;  // host path -> content

class FakeHost {
 public:
  explicit FakeHost(const HostFiles& files = {});
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Writes a file at the host path ("/etc/korvel/hostname").
  void Write(const std::string& host_path, const std::string& content) const;
  // Where the host path lies on the real file system.
  std::string Path(const std::string& host_path) const { return root_ + host_path; }

 private:
  TempDir dir_;
  std::string root_;
};

// "path=[content] ..." for failure messages.
std::string Describe(const HostFiles& files);

}  // namespace testing_util
