// The two enrolment codes that travel between a joining device and an
// approving member through the user, never through the vault service: the
// join code the new device shows, and the offer code the approver answers
// with; and the comparison of a typed short authentication string.
//
// Neither code holds a secret. The texts, member sets and field checks are
// the vault protocol library's; this package adds its own error wording
// (every failure wraps ErrEnrollmentCodeMalformed) and the offer's checks
// against the vault client's canonical origin and the trust anchor.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/enroll.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

// What a join code carries.
struct JoinRequest {
  std::string Account;        // the account the joiner is signed in to
  zvv1::DeviceRecord Device;  // the new device: a human owner of Account
  std::string NonceJ;         // the joiner's nonce, 16 bytes in base64url
  std::string Label;          // 0 to 64 bytes of printable ASCII

  // "zvj1-" followed by the code; a request that would not parse back is
  // refused.
  Result<std::string> Encode() const;
  zvv1::JoinCode code() const;
};

// What an offer code carries.
struct Offer {
  std::string VaultOrigin;  // canonical origin of the approver's vault service
  std::string VaultID;
  std::string Initiator;        // the approver's device id
  std::string Joiner;           // the joiner's device id, from the join code
  std::string NonceI;           // the approver's fresh nonce
  std::string NonceJ;           // the joiner's nonce, from the join code
  std::string TrustAnchor;      // the genesis device's signing public key
  zvv1::Checkpoint Checkpoint;  // signed by the approver of the state it holds

  // "zvo1-" followed by the code, after validate.
  Result<std::string> Encode() const;
  // The origin must already be in its canonical form and the trust anchor
  // a signing public key.
  Status Validate() const;
  zvv1::OfferCode code() const;
};

// The record of a code; on any failure an error that wraps
// ErrEnrollmentCodeMalformed (the result holds no partial record).
Result<JoinRequest> ParseJoinCode(std::string_view text);
Result<Offer> ParseOfferCode(std::string_view text);

// A library failure as this package's: "<malformed>: <library message>",
// or "<malformed>: <err>" for an error that carries no library record.
Error CodeErr(const Error& err);

// Whether the SAS the user typed is the expected one: spaces and hyphens
// are ignored, nothing else is; compared in constant time. An empty
// expected text matches nothing.
bool SasMatches(std::string_view typed, std::string_view expected);

}  // namespace zv::secretsync
