/*
 * Pure string checks for a request's credentials and source: each function works on its arguments
 * alone, and text that does not fit yields false or an empty string.
 */
#include "collector/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace collector {
namespace {

bool IsAddress(const std::string& text) {
  in6_addr any{};
  return inet_pton(AF_INET, text.c_str(), &any) == 1 || inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view secret) {
  if (secret.empty()) return false;
  // Every byte of what was given is compared, whatever matched before it.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    // The index wraps so that a longer guess stays in bounds; "abab" against "ab" matches at each
    // byte, yet differ began at 1 for the unequal lengths, so the answer is still no.
    differ |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return differ == 0;
}

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return {};
  return base::TrimSpace(authorization.substr(kScheme.size()));
}

std::string ForwardedSource(std::string_view forwarded_for) {
  const size_t comma = forwarded_for.rfind(',');
  const std::string last(base::TrimSpace(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1)));
  return IsAddress(last) ? last : "";
}

}  // namespace collector
