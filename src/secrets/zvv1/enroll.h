// Enrolment codes: the join code a new device shows and the offer code an
// existing device answers with, as "zvj1-" / "zvo1-" followed by the
// base64url of canonical JSON; and the canonical vault origin an offer
// carries.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxEnrollCode = 8192;

struct JoinCode : Valuer {
  std::string Account;
  DeviceRecord Device;
  std::string NonceJ;
  std::string Label;
  Value JSONValue() const override;
};

struct OfferCode : Valuer {
  std::string VaultOrigin;
  std::string VaultID;
  std::string Initiator;
  std::string Joiner;
  std::string NonceI;
  std::string NonceJ;
  std::string TrustAnchor;
  Checkpoint Checkpoint_;
  Value JSONValue() const override;
};

Result<std::string> EncodeJoinCode(const JoinCode& c);
Result<std::string> EncodeOfferCode(const OfferCode& c);
// Whitespace anywhere (line breaks, indentation, no-break spaces) is
// ignored; anything else out of place is "enrollment code is malformed".
Result<JoinCode> ParseJoinCode(std::string_view text);
Result<OfferCode> ParseOfferCode(std::string_view text);
Status ValidateVaultOrigin(std::string_view origin);

}  // namespace zv::zvv1
