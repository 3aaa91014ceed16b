// Transport proofs: every request to the vault service carries, in its
// "ZVV-Proof" header, a proof signed with the device key that binds the
// method, URL, time, a unique request id and the hashes of the bearer
// token and the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct TransportProof : Valuer {
  std::string HTM;
  std::string HTU;
  int64_t TS = 0;
  std::string JTI;
  std::string ATH;
  std::string BH;
  Value JSONValue() const override;
};

// base64url(CJSON(proof)) "." base64url(signature); a fresh request id
// when request_id is empty.
Result<std::string> BuildProof(std::string_view method, std::string_view url, int64_t ts,
                               std::string_view access_token, std::string_view body, std::string_view seed,
                               std::string_view request_id = {});

}  // namespace zv::zvv1
