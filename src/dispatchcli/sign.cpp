/*
 * Builds a request signature from the installed settings' salt and a timestamp.
 */
#include "dispatchcli/sign.h"

#include <charconv>

#include "misc/md5.h"
#include "settings/settings.h"

namespace dispatchcli {

std::string GenSign(int64_t createdAt) {
  char hex[24];
  // to_chars writes no terminator, so end marks where the digits stop.
  const auto end = std::to_chars(hex, hex + sizeof hex, createdAt, 16).ptr;
  return misc::MD5(settings::Current().dispatch_salt + "|" + std::to_string(createdAt)) + std::string(hex, end);
}

}  // namespace dispatchcli
