/*
 * Turns address text into a socket address in two steps: getaddrinfo parses either family, then
 * inet_pton narrows the IPv4 spellings that are accepted.
 */
#include "netutil/local_ip.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace netutil {

base::Result<LocalIp> ParseLocalIp(const std::string& text, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup is made and "localhost" fails here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(text.c_str(), "0", &hints, &found);
  if (rc != 0) return base::Status::Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  // getaddrinfo reads IPv4 text as inet_aton does, shorthands and octal
  // included; inet_pton takes the dotted quad alone.
  in_addr strict{};
  if (found->ai_family == AF_INET && inet_pton(AF_INET, text.c_str(), &strict) != 1) {
    return base::Status::Error("not an IP address");
  }
  LocalIp local;
  // Copied out because the guard frees the list on return; sockaddr_storage has room for either
  // family.
  std::memcpy(&local.addr, found->ai_addr, found->ai_addrlen);
  local.len = found->ai_addrlen;
  local.family = found->ai_family;
  return local;
}

}  // namespace netutil
