/*
 * Converts both enrolment codes between this package's structs and the protocol library's, field
 * by field, and compares a typed authentication string. Library failures pass through CodeErr in
 * both directions, and an offer passes the same Validate before encoding and after parsing, so the
 * two ends refuse the same origins and trust anchors.
 */
#include "secrets/secretsync/enroll.h"

#include <sodium.h>

#include <utility>

#include "secrets/secretsync/errors.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::secretsync {

zvv1::JoinCode JoinRequest::code() const {
  zvv1::JoinCode c;
  c.Account = Account;
  c.Device = Device;
  c.NonceJ = NonceJ;
  c.Label = Label;
  return c;
}

Result<std::string> JoinRequest::Encode() const {
  auto text = zvv1::EncodeJoinCode(code());
  if (!text.ok()) return CodeErr(text.error());
  return text;
}

zvv1::OfferCode Offer::code() const {
  zvv1::OfferCode c;
  c.VaultOrigin = VaultOrigin;
  c.VaultID = VaultID;
  c.Initiator = Initiator;
  c.Joiner = Joiner;
  c.NonceI = NonceI;
  c.NonceJ = NonceJ;
  c.TrustAnchor = TrustAnchor;
  c.Checkpoint_ = Checkpoint;
  return c;
}

Status Offer::Validate() const {
  auto origin = zvvhttp::ParseOrigin(VaultOrigin);
  // An origin that parses but is spelled differently from its parsed form is refused, not
  // rewritten.
  if (!origin.ok() || *origin != VaultOrigin) {
    return Errorf("{}: vault origin", ErrEnrollmentCodeMalformed());
  }
  if (!zvv1::DeviceIDFromSignPubB64(TrustAnchor).ok()) {
    return Errorf("{}: trust anchor", ErrEnrollmentCodeMalformed());
  }
  return {};
}

Result<std::string> Offer::Encode() const {
  ZV_TRY_STATUS(Validate());
  auto text = zvv1::EncodeOfferCode(code());
  if (!text.ok()) return CodeErr(text.error());
  return text;
}

Result<JoinRequest> ParseJoinCode(std::string_view text) {
  auto parsed = zvv1::ParseJoinCode(text);
  if (!parsed.ok()) return CodeErr(parsed.error());
  JoinRequest r;
  r.Account = std::move(parsed->Account);
  r.Device = std::move(parsed->Device);
  r.NonceJ = std::move(parsed->NonceJ);
  r.Label = std::move(parsed->Label);
  return r;
}

Result<Offer> ParseOfferCode(std::string_view text) {
  auto parsed = zvv1::ParseOfferCode(text);
  if (!parsed.ok()) return CodeErr(parsed.error());
  Offer o;
  o.VaultOrigin = std::move(parsed->VaultOrigin);
  o.VaultID = std::move(parsed->VaultID);
  o.Initiator = std::move(parsed->Initiator);
  o.Joiner = std::move(parsed->Joiner);
  o.NonceI = std::move(parsed->NonceI);
  o.NonceJ = std::move(parsed->NonceJ);
  o.TrustAnchor = std::move(parsed->TrustAnchor);
  o.Checkpoint = std::move(parsed->Checkpoint_);
  ZV_TRY_STATUS(o.Validate());
  return o;
}

Error CodeErr(const Error& err) {
  // With a protocol record only its message is quoted; otherwise the whole error text is.
  if (const zvv1::Error* record = zvv1::AsProtocolError(err)) {
    return Errorf("{}: {}", ErrEnrollmentCodeMalformed(), record->Message);
  }
  return Errorf("{}: {}", ErrEnrollmentCodeMalformed(), err);
}

bool SasMatches(std::string_view typed, std::string_view expected) {
  // Without this test an empty input would match an empty expected text, since both lengths are
  // zero and comparing zero bytes reports equality.
  if (expected.empty()) return false;
  std::string digits;
  digits.reserve(typed.size());
  for (char c : typed) {
    // Only the typed side is stripped: "123-456" and "12 34 56" both become "123456". An expected
    // text containing a space or hyphen could therefore never match.
    if (c != ' ' && c != '-') digits.push_back(c);
  }
  // The comparison below reads expected.size() bytes from both buffers, so unequal lengths must be
  // turned away first or it could run past the end of digits.
  if (digits.size() != expected.size()) return false;
  return sodium_memcmp(digits.data(), expected.data(), expected.size()) == 0;
}

}  // namespace zv::secretsync
