/*
 * Merges command-line options with environment variables, with one reader per value type. Env
 * treats unset and empty variables alike, so both fall through to the cli::Context, which also
 * supplies the option's default. The numeric readers zero errno, convert the text and let Consumed
 * judge the outcome; getString and getBool have no error path.
 */
#include "rx/overrides.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace rx {
namespace {

// The variable's value, or empty when unset.
std::string Env(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  return value ? value : "";
}

// True when the whole text was consumed and nothing overflowed.
bool Consumed(const std::string& text, const char* end) {
  // strtoll and strtod skip leading white space, so it is refused here: " 5" fails just as "5x"
  // does. Callers zero errno before converting, or an old ERANGE would reject a good number.
  return !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) &&
         end == text.c_str() + text.size() && errno != ERANGE;
}

}  // namespace

std::string getString(const cli::Context& ctx, const std::string& option, const std::string& variable) {
  const std::string env = Env(variable);
  if (ctx.IsSet(option) || env.empty()) return ctx.String(option);
  return env;
}

base::Result<int64_t> getInt64(const cli::Context& ctx, const std::string& option, const std::string& variable) {
  const std::string env = Env(variable);
  if (ctx.IsSet(option) || env.empty()) return ctx.Int64(option);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(env.c_str(), &end, 10);
  if (!Consumed(env, end)) {
    return base::Errorf("%s: invalid base-10 integer \"%s\"", variable.c_str(), env.c_str());
  }
  return static_cast<int64_t>(value);
}

bool getBool(const cli::Context& ctx, const std::string& option, const std::string& variable) {
  if (ctx.IsSet(option)) return ctx.Bool(option);
  // Other values, such as "false" or "1", override nothing and leave the option's default in
  // force.
  return Env(variable) == "true" || ctx.Bool(option);
}

base::Result<double> getFloat64(const cli::Context& ctx, const std::string& option, const std::string& variable) {
  const std::string env = Env(variable);
  if (ctx.IsSet(option) || env.empty()) return ctx.Float64(option);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(env.c_str(), &end);
  if (!Consumed(env, end)) return base::Errorf("%s: invalid number \"%s\"", variable.c_str(), env.c_str());
  return value;
}

}  // namespace rx
