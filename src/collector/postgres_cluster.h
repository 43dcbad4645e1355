// A PostgreSQL server for the collector's tests. For tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing_util/temp_dir.h"

namespace collector {

// A PostgreSQL server of the test's own: a cluster in a temporary
// directory, owned by `nobody` since initdb refuses root, listening on a
// unix socket there only. Stopped and removed with the object.
class PostgresCluster {
 public:
  PostgresCluster() {
    std::string bin;
    for (const auto& version : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored_)) {
      if (std::filesystem::exists(version.path() / "bin/initdb")) bin = (version.path() / "bin").string();
    }
    if (bin.empty()) {
      why_not_ = "no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb)";
      return;
    }
    const std::string as_user = getuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    if (getuid() == 0 && chown(dir_.path().c_str(), 65534, 65534) != 0) {
      why_not_ = "cannot hand the cluster directory to nobody";
      return;
    }
    data_ = dir_.path() + "/data";
    pg_ctl_ = as_user + bin + "/pg_ctl -D " + data_;
    const std::string init = as_user + bin + "/initdb -D " + data_ + " -A trust -U postgres >" + dir_.path() +
                             "/initdb.log 2>&1";
    start_ = pg_ctl_ + " -w -l " + dir_.path() + "/server.log -o \"-k " + dir_.path() +
             " -c listen_addresses=''\" start >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0) {
      why_not_ = "initdb failed, see " + dir_.path() + "/initdb.log";
      return;
    }
    if (std::system(start_.c_str()) != 0) {
      why_not_ = "the server did not start";
      return;
    }
    url_ = "postgresql://postgres@/postgres?host=" + dir_.path();
  }
  ~PostgresCluster() {
    if (!url_.empty()) Stop();
  }

  // Stops the server at once, as a crash would, and starts it again; each
  // returns when done.
  bool Stop() { return std::system((pg_ctl_ + " -m immediate stop >/dev/null 2>&1").c_str()) == 0; }
  bool Start() { return std::system(start_.c_str()) == 0; }

  // Empty when the server could not start; why_not() says why.
  const std::string& url() const { return url_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::error_code ignored_;
  testing_util::TempDir dir_;
  std::string data_;
  std::string pg_ctl_;
  std::string start_;
  std::string url_;
  std::string why_not_;
};

}  // namespace collector
