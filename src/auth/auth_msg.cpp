#include "auth/auth_msg.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "auth/sn.h"
#include "base/clock.h"
#include "misc/md5.h"
#include "settings/settings.h"

namespace auth {
namespace {

// The 64 raw bytes of the SHA-512 digest of `text`.
std::string Sha512(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Missing or null keys leave the field at its zero value, as for any
// decoded record; a value of the wrong type is an error.
base::Result<AuthReq> DecodeAuthReq(std::string_view msg) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(msg);
    AuthReq req;
    if (doc.is_null()) return req;
    if (!doc.is_object()) return base::Errorf("cannot decode %s into AuthReq", doc.type_name());
    if (auto it = doc.find("sn"); it != doc.end() && !it->is_null()) req.Sn = it->get<std::string>();
    if (auto it = doc.find("ts"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return base::Errorf("cannot decode %s into AuthReq.ts", it->type_name());
      if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
        return base::Errorf("number %s overflows AuthReq.ts", it->dump().c_str());
      }
      req.Ts = it->get<int64_t>();
    }
    if (auto it = doc.find("sign"); it != doc.end() && !it->is_null()) req.Sign = it->get<std::string>();
    return req;
  } catch (const nlohmann::json::exception& e) {
    return base::Status::Error(e.what());
  }
}

}  // namespace

base::Result<std::string> NewAuthMsg(const common::Logger& log) { return NewAuthMsgFor(GetSNFromFile(log)); }

base::Result<std::string> NewAuthMsgFor(const std::string& sn) {
  const int64_t ts = base::UnixNow();
  if (sn.empty()) return base::Errorf("sn is empty");
  const nlohmann::ordered_json msg = {{"sn", sn}, {"ts", ts}, {"sign", CalcSign(sn, ts)}};
  // An SN file may hold bytes that are not UTF-8; they are sent as U+FFFD.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status VerifyAuthMsg(std::optional<std::string_view> msg) { return VerifiedAuthReq(msg).status(); }

base::Result<AuthReq> VerifiedAuthReq(std::optional<std::string_view> msg) {
  if (!msg) return base::Errorf("msg is nil");
  base::Result<AuthReq> req = DecodeAuthReq(*msg);
  if (!req.ok()) return req;
  if (CalcSign(req->Sn, req->Ts) != req->Sign) return base::Errorf("verify Auth Msg fail");
  return req;
}

std::string CalcSign(const std::string& sn, int64_t ts) {
  return misc::MD5(Sha512(sn + std::to_string(ts) + settings::Current().sn_salt));
}

}  // namespace auth
