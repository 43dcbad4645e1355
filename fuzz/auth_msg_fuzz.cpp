// Authentication messages checked by auth::VerifyAuthMsg, and the input as
// an SN: a message made for a UTF-8 SN must verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_msg.h"

namespace {

bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)auth::VerifyAuthMsg(std::string_view(text));

  const base::Result<std::string> made = auth::NewAuthMsgFor(text);
  if (made.ok() != !text.empty()) std::abort();
  if (made.ok() && IsUtf8(text) && !auth::VerifyAuthMsg(std::string_view(*made)).ok()) std::abort();
  return 0;
}
