// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the owner dies. For tests only.
#pragma once

#include <string>

namespace testing_util {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to path()/relative, creating parent directories.
  // Returns the file's full path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace testing_util
