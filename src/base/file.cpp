/*
 * Reads a file through raw descriptor calls until end of file, turning errno into message text
 * that IsNotExist later recognises.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

// Has to match the strerror text for ENOENT, because a Status carries no error code.
const char kNotExist[] = "No such file or directory";

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path.c_str(), std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool IsNotExist(const Status& status) {
  return !status.ok() && status.message().ends_with(kNotExist);
}

}  // namespace base
