/*
 * Turns log calls into single JSON lines and passes them to a sink. Copies made by Named and With
 * carry their own name and fields but share one Core, which holds the level, the sink and the
 * sampler. Log drops entries below the level, builds the line without a lock, then takes the
 * Core's mutex to sample and write it. NewStdLoggerImpl plugs in standard error as the sink, and a
 * Logger without a Core discards everything.
 */
#include "common/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

namespace common {
namespace {

constexpr int kSampleFirst = 100;
constexpr int kSampleThereafter = 100;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "unknown";
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// "dir/file.cpp:42": the last directory and the file name.
std::string ShortCaller(const std::source_location& where) {
  const std::string path = where.file_name();
  size_t cut = path.rfind('/');
  // The second search finds the slash before the last directory: "src/common/logger.cpp" is cut to
  // "common/logger.cpp". A path with a single directory finds none and stays whole.
  if (cut != std::string::npos && cut > 0) cut = path.rfind('/', cut - 1);
  const std::string shortened = cut == std::string::npos ? path : path.substr(cut + 1);
  return shortened + ":" + std::to_string(where.line());
}

std::string StackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  // backtrace_symbols gives null when it runs out of memory, which leaves the trace empty.
  // Otherwise it returns one block that holds the strings too, so a single free releases it all.
  for (int i = 0; symbols != nullptr && i < count; ++i) {
    if (i > 0) out += "\n";
    out += symbols[i];
  }
  free(symbols);
  return out;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the loop sends the rest. A signal's interruption
    // is retried; any other failure drops what is left.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct Logger::Core {
  Level level;
  Sink sink;
  std::chrono::seconds tick;

  std::mutex mu;  // guards the sampler and serialises the sink
  std::chrono::steady_clock::time_point window_start{};
  std::map<std::pair<Level, std::string>, int> seen;

  // True when this entry passes sampling: in each window the first 100
  // entries with one level and message, then every 100th.
  bool Sample(Level entry_level, const std::string& msg) {
    const auto now = std::chrono::steady_clock::now();
    // No timer closes a window: the first entry at least one tick after its start opens the next.
    // Clearing also keeps the map from growing beyond one window's messages.
    if (now - window_start >= tick) {
      window_start = now;
      seen.clear();
    }
    // The count starts at 1, so entries 1 to 100 pass, 101 to 199 are dropped, and the 200th and
    // 300th pass.
    const int n = ++seen[{entry_level, msg}];
    return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
  }
};

Logger Logger::Named(const std::string& name) const {
  Logger out = *this;
  out.name_ = name_.empty() ? name : name_ + "." + name;
  return out;
}

Logger Logger::With(Fields fields) const {
  Logger out = *this;
  for (auto& f : fields) out.fields_.push_back(std::move(f));
  return out;
}

// A false result without a Core is what lets Log use core_ unchecked after this test.
bool Logger::Enabled(Level level) const { return core_ && level >= core_->level; }

void Logger::Log(Level level, const std::string& msg, Fields fields, std::source_location where) const {
  if (!Enabled(level)) return;
  // Written key by key: a field named like one of the entry's own keys
  // ("msg") is added beside it, not over it, so no message is lost.
  std::string line = "{";
  const auto add = [&line](const std::string& key, const nlohmann::ordered_json& value) {
    if (line.size() > 1) line += ",";
    // Dumping the key as JSON escapes it, and the replace handler substitutes invalid UTF-8 where
    // the default one would throw out of a log call.
    line += nlohmann::ordered_json(key).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += ":";
    line += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  add("level", LevelName(level));
  add("ts", LocalTimestamp());
  if (!name_.empty()) add("logger", name_);
  add("caller", ShortCaller(where));
  add("msg", msg);
  for (const auto& [key, value] : fields_) add(key, value);
  for (const auto& [key, value] : fields) add(key, value);
  if (level >= Level::kError) add("stacktrace", StackTrace());
  line += "}\n";

  // The lock covers the sink as well, so a sink must not log through a logger of the same Core:
  // the mutex is not recursive.
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->Sample(level, msg)) core_->sink(line);
}

Logger NewLogger(Level level, Sink sink, std::chrono::seconds sample_tick) {
  auto core = std::make_shared<Logger::Core>();
  core->level = level;
  core->sink = std::move(sink);
  core->tick = sample_tick;
  return Logger(std::move(core));
}

base::Result<Logger> NewStdLoggerImpl(int8_t level) {
  // Checked before the cast, so that only -1 to 2 become a Level.
  if (level < static_cast<int8_t>(Level::kDebug) || level > static_cast<int8_t>(Level::kError)) {
    return base::Errorf("unsupported log level %d", level);
  }
  return NewLogger(static_cast<Level>(level), WriteStderr);
}

base::Result<Logger> NewCommandLogger(bool quiet, bool verbose) {
  if (quiet) return Logger();
  return NewStdLoggerImpl(verbose ? -1 : 0);
}

}  // namespace common
