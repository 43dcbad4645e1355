// The one place fixed host paths (/etc/..., /tmp/..., /proc/net/dev) are
// resolved. Every such path is read through HostPath(), which prefixes it
// with the host root: the environment variable SPEEDTEST_HOST_ROOT when set
// (a container that mounts the host's files elsewhere, or a test's fixture
// tree), else nothing. Thread-safe.
#pragma once

#include <string>

namespace base {

// Where `absolute_path` ("/etc/korvel/hostname") is found on this host.
std::string HostPath(const std::string& absolute_path);

// Replaces the host root for this process; tests point it at a fixture tree.
void SetHostRoot(std::string root);

}  // namespace base
