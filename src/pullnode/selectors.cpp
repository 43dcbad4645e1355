/*
 * Reads three selectors from the environment and replaces values that are not accepted with a
 * default. Each getter reads its variable again on every call, so a change takes effect at the
 * next request. Matching is exact: "Same" is refused and becomes "same" only through the default.
 */
#include "pullnode/selectors.h"

#include <cstdlib>
#include <initializer_list>

namespace pullnode {
namespace {

bool isOneOf(const std::string& value, std::initializer_list<const char*> accepted) {
  for (const char* a : accepted) {
    if (value == a) return true;
  }
  return false;
}

bool isValid(const std::string& value) { return isOneOf(value, {"same", "not_same", "not_specific"}); }
bool isProvinceValid(const std::string& value) { return isValid(value); }
bool isAreaValid(const std::string& value) { return isValid(value); }
bool isTypeValid(const std::string& value) { return isOneOf(value, {"host", "pppoe", "not_specific"}); }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // A string must not be built from a null pointer; an unset variable thus counts as empty.
  return value == nullptr ? "" : value;
}

}  // namespace

std::string GetProvince() {
  const std::string value = env("PROVINCE");
  return isProvinceValid(value) ? value : "same";
}

std::string GetArea() {
  const std::string value = env("AREA");
  return isAreaValid(value) ? value : "same";
}

std::string GetType() {
  const std::string value = env("TYPE");
  return isTypeValid(value) ? value : "host";
}

}  // namespace pullnode
