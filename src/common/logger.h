// The structured logger every part of a run writes to: one JSON object per
// line ("level", "ts", "logger", "caller", "msg", context fields, call
// fields, and "stacktrace" on errors), identical messages sampled per
// second. A Logger is a cheap value; copies and derived loggers share one
// output and may be used from many threads at once. Each entry goes out in
// one write, so lines of different threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "common/log_format.h"

namespace common {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

using Field = std::pair<std::string, nlohmann::ordered_json>;
using Fields = std::vector<Field>;

// A duration as a log field value: seconds, floating point.
inline double Seconds(std::chrono::duration<double> d) { return d.count(); }

// A log call's message (or printf template) and where the call stands.
struct Message {
  Message(const char* t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  Message(const std::string& t, std::source_location w = std::source_location::current())
      : text(t.c_str()), where(w) {}
  const char* text;
  std::source_location where;
};

// Receives each finished line, newline included.
using Sink = std::function<void(std::string_view line)>;

class Logger {
  // The template of a call with `Args`, which the call's arguments alone
  // decide.
  template <typename... Args>
  using Checked = LogFormat<std::type_identity_t<Args>...>;

 public:
  // A logger that discards everything (the `quiet` logger).
  Logger() = default;

  Logger Named(const std::string& name) const;  // nested names join with "."
  Logger With(Fields fields) const;             // context fields, in order

  bool Enabled(Level level) const;

  // printf-style: Infof("get %d nodes", n); the template is checked
  // against the arguments' types when the call compiles.
  template <typename... Args>
  void Debugf(Checked<Args...> f, const Args&... args) const { Logf(Level::kDebug, f, args...); }
  template <typename... Args>
  void Infof(Checked<Args...> f, const Args&... args) const { Logf(Level::kInfo, f, args...); }
  template <typename... Args>
  void Warnf(Checked<Args...> f, const Args&... args) const { Logf(Level::kWarn, f, args...); }
  template <typename... Args>
  void Errorf(Checked<Args...> f, const Args&... args) const { Logf(Level::kError, f, args...); }

  // A plain message with call fields: Infow("report to x", {{"code", 3}}).
  void Debugw(Message m, Fields fields = {}) const { Log(Level::kDebug, m.text, std::move(fields), m.where); }
  void Infow(Message m, Fields fields = {}) const { Log(Level::kInfo, m.text, std::move(fields), m.where); }
  void Warnw(Message m, Fields fields = {}) const { Log(Level::kWarn, m.text, std::move(fields), m.where); }
  void Errorw(Message m, Fields fields = {}) const { Log(Level::kError, m.text, std::move(fields), m.where); }

  void Log(Level level, const std::string& msg, Fields fields, std::source_location where) const;

  struct Core;

 private:
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  friend Logger NewLogger(Level, Sink, std::chrono::seconds);

  // Strings reach %s as C strings; a view, which may lack its NUL, as a
  // copy that lives until the whole call has returned.
  template <typename T>
  static decltype(auto) Own(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string> &&
                  !std::is_pointer_v<T> && !std::is_array_v<T>) {
      return std::string(std::string_view(v));
    } else {
      return (v);
    }
  }
  template <typename T>
  static auto CStr(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return v.c_str();
    } else {
      return v;
    }
  }

  template <typename... Args>
  void Logf(Level level, const LogFormat<Args...>& f, const Args&... args) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Log(level, f.text, {}, f.where);
    } else {
      Log(level, base::Sprintf(f.text, CStr(Own(args))...), {}, f.where);
    }
  }

  std::shared_ptr<Core> core_;
  std::string name_;
  Fields fields_;
};

// The production logger: JSON lines on standard error at `level` and above.
// Commands pass -1 with `verbose` and 0 otherwise.
base::Result<Logger> NewStdLoggerImpl(int8_t level);

// The logger of a test command: discarding with `quiet` (which wins),
// else the production logger at debug level with `verbose`, info without.
base::Result<Logger> NewCommandLogger(bool quiet, bool verbose);

// The same logger writing to `sink`; `sample_tick` is the sampling window.
Logger NewLogger(Level level, Sink sink, std::chrono::seconds sample_tick = std::chrono::seconds(1));

}  // namespace common
