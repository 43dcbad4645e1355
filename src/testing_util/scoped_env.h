// Environment variables set (or unset) for the life of one object, then
// restored. The environment is the process's: tests that use it must not
// run threads that read it meanwhile. For tests only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace testing_util {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it with nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_util
