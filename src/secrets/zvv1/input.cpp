/*
 * Lets a device make a key pair for a request and later open the value sealed to it. OpenInput
 * drives the parsers: seal and context are checked and matched by request id, a key is derived
 * from the X25519 secret and both public keys, and the decrypted bytes are parsed as the payload.
 * No state is kept here, so the caller holds the secret and the context between the two steps.
 */
#include "secrets/zvv1/input.h"

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {

Value InputSealContext::JSONValue() const {
  return Object{{"account", Account},
                {"device_id", DeviceID},
                {"expires_at", ExpiresAt},
                {"name", Name},
                {"operation", Operation},
                {"purpose", Purpose.empty() ? Value() : Value(Purpose)},
                {"request_id", RequestID},
                {"vault_id", VaultID}};
}

Result<InputKeyPair> GenerateInputKeyPair() {
  InputKeyPair k;
  k.Secret = internal::RandomBytes(32);
  ZV_ASSIGN_OR_RETURN(k.Public, KxPublicKey(k.Secret));
  return k;
}

Result<InputSealContext> ParseInputSealContext(const Value& v) {
  constexpr std::string_view p = "input seal context";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(ExactKeys(
      o, {"request_id", "vault_id", "account", "device_id", "name", "purpose", "operation", "expires_at"}, p));
  InputSealContext c;
  ZV_ASSIGN_OR_RETURN(c.RequestID, AsB64(Field(o, "request_id"), Sub(p, "request_id"), 16));
  ZV_ASSIGN_OR_RETURN(c.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(c.Account, AsString(Field(o, "account"), Sub(p, "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(c.DeviceID, AsB64(Field(o, "device_id"), Sub(p, "device_id"), 16));
  ZV_ASSIGN_OR_RETURN(c.Name, AsString(Field(o, "name"), Sub(p, "name"), 4096, 1));
  // Null leaves Purpose empty and JSONValue writes empty as null, so a context parsed and written
  // again yields the same associated data.
  if (!Field(o, "purpose").is_null()) {
    ZV_ASSIGN_OR_RETURN(c.Purpose, AsString(Field(o, "purpose"), Sub(p, "purpose"), 200, 1));
  }
  ZV_ASSIGN_OR_RETURN(c.Operation, AsEnum(Field(o, "operation"), {"create", "replace"}, Sub(p, "operation")));
  ZV_ASSIGN_OR_RETURN(c.ExpiresAt, AsUint(Field(o, "expires_at"), Sub(p, "expires_at")));
  return c;
}

Result<InputSeal> ParseInputSeal(const Value& v) {
  constexpr std::string_view p = "input seal";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(CheckVersion(o, p));
  // Checked ahead of the member list, so a seal of another algorithm is reported as
  // unsupported_version and not for the members it has or lacks.
  const Value& alg = Field(o, "alg");
  if (!alg.is_string() || alg.as_string() != kInputSealAlg)
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", p));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "request_id", "epk", "n", "ct"}, p));
  InputSeal s;
  ZV_ASSIGN_OR_RETURN(s.CT, AsB64(Field(o, "ct"), Sub(p, "ct"), -1));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(s.CT));
  // A 16-byte ct is a bare tag over an empty plaintext, and 65552 bytes is the largest accepted.
  // The lower bound comes first because the unsigned subtraction would wrap for a shorter ct.
  if (ct.size() < 16 || ct.size() - 16 > 65536) return BadRequestf("{}.ct length out of range", p);
  ZV_ASSIGN_OR_RETURN(s.RequestID, AsB64(Field(o, "request_id"), Sub(p, "request_id"), 16));
  ZV_ASSIGN_OR_RETURN(s.EPK, AsB64(Field(o, "epk"), Sub(p, "epk"), 32));
  ZV_ASSIGN_OR_RETURN(s.Nonce, AsB64(Field(o, "n"), Sub(p, "n"), 24));
  return s;
}

Result<OpenedInput> ParseInputSealPayload(const Value& v) {
  constexpr std::string_view p = "input seal payload";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(ExactKeys(o, {"value"}, p, {"sensitivity"}));
  OpenedInput in;
  ZV_ASSIGN_OR_RETURN(in.Value_, AsWellFormedString(Field(o, "value"), Sub(p, "value"), 65536, 0));
  if (o.count("sensitivity")) {
    ZV_ASSIGN_OR_RETURN(in.Sensitivity, AsEnum(Field(o, "sensitivity"), {"normal", "high"}, Sub(p, "sensitivity")));
  }
  return in;
}

Result<OpenedInput> OpenInput(std::string_view request_secret, const Value& sealed, const InputSealContext& ctx) {
  ZV_ASSIGN_OR_RETURN(InputSeal seal, ParseInputSeal(sealed));
  // ctx is a plain struct the caller fills; passing it through the parser applies the limits of a
  // received context before its members are used.
  ZV_ASSIGN_OR_RETURN(InputSealContext checked, ParseInputSealContext(ctx.JSONValue()));
  if (seal.RequestID != checked.RequestID) return BadRequest("input seal belongs to another request");
  // The salt below is epk followed by pub, 64 bytes in all; a sealer joining them the other way
  // round gets another key, and opening fails.
  ZV_ASSIGN_OR_RETURN(Bytes pub, KxPublicKey(request_secret));
  ZV_ASSIGN_OR_RETURN(Bytes epk, B64Decode(seal.EPK));
  ZV_ASSIGN_OR_RETURN(Bytes shared, X25519Shared(request_secret, epk));
  // This label goes into HKDF without the line feed the protocol's other
  // labels end with; sealers derive the same way.
  ZV_ASSIGN_OR_RETURN(Bytes key, Hkdf32(shared, epk + pub, kLabelInputSeal));
  Value ad = checked.JSONValue();
  // The sealer must bind this extra member too: the associated data is the eight context members
  // plus ctx, and a difference in one of them, say operation "replace" for "create", makes
  // XC20POpen fail.
  ad.as_object().emplace("ctx", std::string(kLabelInputSeal));
  ZV_ASSIGN_OR_RETURN(Bytes nonce, B64Decode(seal.Nonce));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(seal.CT));
  ZV_ASSIGN_OR_RETURN(Bytes plain, XC20POpen(key, nonce, ct, ad));
  ZV_ASSIGN_OR_RETURN(Value payload, CJSONParse(plain));
  return ParseInputSealPayload(payload);
}

}  // namespace zv::zvv1
