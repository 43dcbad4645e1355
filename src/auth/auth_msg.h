// The authentication message exchanged with a speed-test server node: the
// device SN and a time stamp, signed with a salt shared with the nodes.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "common/logger.h"

namespace auth {

struct AuthReq {
  std::string Sn;
  int64_t Ts = 0;  // Unix seconds when the message was made
  std::string Sign;
};

// The compact JSON {"sn":...,"ts":...,"sign":...} of a fresh AuthReq for
// this device, signed now; "sn is empty" when the SN is empty.
base::Result<std::string> NewAuthMsg(const common::Logger& log = {});

// The same for a given SN: what a server node answers with its own.
base::Result<std::string> NewAuthMsgFor(const std::string& sn);

// Success when `msg` decodes as an AuthReq whose Sign equals CalcSign of its
// own Sn and Ts (exact, case-sensitive). "msg is nil" when there is no
// buffer at all, the decoder's error when it does not decode, and "verify
// Auth Msg fail" when the signature differs. Neither the age of Ts nor the
// Sn is checked.
base::Status VerifyAuthMsg(std::optional<std::string_view> msg);

// VerifyAuthMsg's checks, returning the request that passed them.
base::Result<AuthReq> VerifiedAuthReq(std::optional<std::string_view> msg);

// MD5 over the raw SHA-512 of sn, ts in decimal and the SN salt: 32
// lowercase hexadecimal characters.
std::string CalcSign(const std::string& sn, int64_t ts);

}  // namespace auth
