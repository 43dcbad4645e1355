/*
 * Turns a comma-separated list into prefixes over 128-bit addresses and tests sources against
 * them. ParseAddress brings both address families to one 16-byte form, for Parse and Allows alike,
 * so a single bitwise comparison serves both. Parse stops at the first bad item with an error, so
 * no partly read list is handed out.
 */
#include "collector/allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace collector {
namespace {

// The address as 16 bytes, IPv4 mapped into IPv6, and the prefix length
// that makes it one host.
std::optional<std::pair<std::array<uint8_t, 16>, int>> ParseAddress(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return std::make_pair(bytes, 128);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  bytes[10] = bytes[11] = 0xff;
  std::memcpy(bytes.data() + 12, &v4, 4);
  return std::make_pair(bytes, 32);
}

bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    // Bits count from the most significant: bit 9 is mask 0x40 of byte 1.
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

base::Result<AllowList> AllowList::Parse(const std::string& text) {
  AllowList list;
  if (text.empty()) return list;
  // The bound includes text.size() so that a trailing comma is caught: for "::1," the last pass
  // starts at 4, finds an empty item and fails.
  for (size_t start = 0, end = 0; start <= text.size(); start = end + 1) {
    end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    // An empty list allows every source; an empty item must not.
    if (item.empty()) return base::Errorf("allow %s: an empty network", text.c_str());
    const size_t slash = item.find('/');
    const auto address = ParseAddress(item.substr(0, slash));
    if (!address) return base::Errorf("allow %s: not an IP address or network", item.c_str());
    Network n{address->first, 128};
    if (slash != std::string::npos) {
      const std::string length = item.substr(slash + 1);
      const int max = address->second;
      int bits = -1;
      // At most three digits reach stoi, so it cannot throw; anything else leaves bits at -1 for
      // the range check to refuse.
      if (!length.empty() && length.size() <= 3 && length.find_first_not_of("0123456789") == std::string::npos) {
        bits = std::stoi(length);
      }
      if (bits < 0 || bits > max) return base::Errorf("allow %s: prefix length must be 0 to %d", item.c_str(), max);
      n.bits = bits + (128 - max);
    }
    list.networks_.push_back(n);
  }
  return list;
}

bool AllowList::Allows(const std::string& address) const {
  if (networks_.empty()) return true;
  const auto parsed = ParseAddress(address);
  if (!parsed) return false;
  for (const Network& n : networks_) {
    if (SamePrefix(n.prefix, parsed->first, n.bits)) return true;
  }
  return false;
}

}  // namespace collector
