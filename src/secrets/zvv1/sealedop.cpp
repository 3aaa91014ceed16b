/*
 * Reads a sealed operation from its wire form, opens it with the vault's seal secret and decides
 * whether a device may apply it. OpenSealedOp parses the outer fields, derives the key, decrypts
 * with BoundContext as associated data and parses the plaintext under its own rules.
 * CheckSealedDrain then judges the opened result by account, replay, age and local grant. Opening
 * must come first, since the drain check trusts the field forms the parsers enforced and needs the
 * decrypted action and name.
 */
#include "secrets/zvv1/sealedop.h"

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

Result<SealedOrigin> ParseSealedOrigin(const Value& v, std::string_view p) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(ExactKeys(o, {"kind", "account", "client_id", "grant_id"}, p));
  SealedOrigin s;
  ZV_ASSIGN_OR_RETURN(s.Kind, AsEnum(Field(o, "kind"), {"mcp"}, Sub(p, "kind")));
  ZV_ASSIGN_OR_RETURN(s.Account, AsString(Field(o, "account"), Sub(p, "account"), 256, 1));
  ZV_ASSIGN_OR_RETURN(s.ClientID, AsPrintableASCII(Field(o, "client_id"), Sub(p, "client_id"), 1, 256));
  ZV_ASSIGN_OR_RETURN(s.GrantID, AsPrintableASCII(Field(o, "grant_id"), Sub(p, "grant_id"), 1, 64));
  return s;
}

}  // namespace

// Used for the wire form and inside BoundContext, so adding or renaming a member here changes the
// associated data, and operations sealed before would no longer open.
Value SealedOrigin::JSONValue() const {
  return Object{{"kind", Kind}, {"account", Account}, {"client_id", ClientID}, {"grant_id", GrantID}};
}

Value SealedOp::JSONValue() const {
  return Object{{"v", 1},       {"alg", std::string(kSealedOpAlg)}, {"sealed_id", SealedID},
                {"vault_id", VaultID}, {"key_epoch", KeyEpoch},     {"epk", Epk},
                {"n", N},       {"ct", Ct},                         {"origin", Origin.JSONValue()},
                {"ts", TS}};
}

// The members left out are covered elsewhere: epk goes into the key derivation, n is the nonce,
// and ct carries its own tag.
Value SealedOp::BoundContext() const {
  return Object{{"ctx", std::string(kSealedOpContext)}, {"vault_id", VaultID},          {"sealed_id", SealedID},
                {"key_epoch", KeyEpoch},                {"origin", Origin.JSONValue()}, {"ts", TS}};
}

Result<SealedOp> ParseSealedOp(const Value& v) {
  constexpr std::string_view p = "sealed op";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(CheckVersion(o, p));
  // Tested before ExactKeys, so a document of another algorithm with other members is reported as
  // unsupported rather than as malformed.
  const Value& alg = Field(o, "alg");
  if (!alg.is_string() || alg.as_string() != kSealedOpAlg)
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", p));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "sealed_id", "vault_id", "key_epoch", "epk", "n", "ct", "origin", "ts"}, p));
  SealedOp s;
  ZV_ASSIGN_OR_RETURN(s.SealedID, AsB64(Field(o, "sealed_id"), Sub(p, "sealed_id"), 16));
  ZV_ASSIGN_OR_RETURN(s.VaultID, AsB64(Field(o, "vault_id"), Sub(p, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(s.KeyEpoch, AsInt(Field(o, "key_epoch"), Sub(p, "key_epoch"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(s.Epk, AsB64(Field(o, "epk"), Sub(p, "epk"), 32));
  ZV_ASSIGN_OR_RETURN(s.N, AsB64(Field(o, "n"), Sub(p, "n"), 24));
  ZV_ASSIGN_OR_RETURN(s.Ct, AsB64(Field(o, "ct"), Sub(p, "ct"), -1));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(s.Ct));
  // Counts decoded bytes: a 16-byte tag plus 0 to 65536 bytes of plaintext, hence 65552. The JSON
  // around the name and value counts against the same 65536.
  if (ct.size() < 16 || ct.size() > 65552) return BadRequestf("{}.ct length out of range", p);
  ZV_ASSIGN_OR_RETURN(s.Origin, ParseSealedOrigin(Field(o, "origin"), Sub(p, "origin")));
  ZV_ASSIGN_OR_RETURN(s.TS, AsUint(Field(o, "ts"), Sub(p, "ts")));
  return s;
}

Result<SealedOpPlaintext> ParseSealedOpPlaintext(const Value& v) {
  constexpr std::string_view p = "sealed op plaintext";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  SealedOpPlaintext out;
  // The action is read before the key check because it decides which members are allowed: a delete
  // that carries a value is refused.
  ZV_ASSIGN_OR_RETURN(out.Op, AsEnum(Field(o, "op"), {"set", "delete"}, Sub(p, "op")));
  if (out.Op == "set") {
    ZV_TRY_STATUS(ExactKeys(o, {"op", "name", "value"}, p, {"sensitivity"}));
  } else {
    ZV_TRY_STATUS(ExactKeys(o, {"op", "name"}, p));
  }
  ZV_ASSIGN_OR_RETURN(out.Name, AsString(Field(o, "name"), Sub(p, "name"), 4096, 1));
  if (out.Op == "set") {
    // The minimum of 0 lets a secret be set to the empty text, while a name needs at least one
    // character.
    ZV_ASSIGN_OR_RETURN(out.Value_, AsString(Field(o, "value"), Sub(p, "value"), 65536, 0));
    // When absent, Sensitivity stays empty, so the caller can tell "not stated" from "normal".
    if (o.count("sensitivity")) {
      ZV_ASSIGN_OR_RETURN(out.Sensitivity, AsEnum(Field(o, "sensitivity"), {"normal", "high"}, Sub(p, "sensitivity")));
    }
  }
  return out;
}

// seal_secret must belong to the operation's key epoch. The epoch is not compared here; a secret
// of another epoch derives another key and decryption fails.
Result<OpenedSealedOp> OpenSealedOp(std::string_view seal_secret, const Value& wire, std::string_view vault_id) {
  ZV_ASSIGN_OR_RETURN(SealedOp s, ParseSealedOp(wire));
  if (s.VaultID != vault_id) return BadRequest("sealed op belongs to another vault");
  ZV_ASSIGN_OR_RETURN(Bytes seal_pub, KxPublicKey(seal_secret));
  ZV_ASSIGN_OR_RETURN(Bytes epk, B64Decode(s.Epk));
  ZV_ASSIGN_OR_RETURN(Bytes shared, X25519Shared(seal_secret, epk));
  // Both public keys enter the derivation, the ephemeral one first. The sealing side must join
  // them in the same order to reach the same key.
  ZV_ASSIGN_OR_RETURN(Bytes key, Hkdf32(shared, epk + seal_pub, kLabelSeal));
  ZV_ASSIGN_OR_RETURN(Bytes nonce, B64Decode(s.N));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(s.Ct));
  ZV_ASSIGN_OR_RETURN(Bytes plain, XC20POpen(key, nonce, ct, s.BoundContext()));
  ZV_ASSIGN_OR_RETURN(Value pv, CJSONParse(plain));
  ZV_ASSIGN_OR_RETURN(SealedOpPlaintext op, ParseSealedOpPlaintext(pv));
  return OpenedSealedOp{std::move(s), std::move(op)};
}

Status CheckSealedDrain(std::string_view account, int64_t now_ms, int64_t ttl_s,
                        const std::function<bool(std::string_view sealed_id)>& handled_before,
                        const SealedGrantTest& live_grant, const OpenedSealedOp& op) {
  // Bounding now_ms and ttl_s first keeps the arithmetic below inside int64: the largest ttl_s
  // times 1000 is 9007199254740000.
  if (now_ms < 0 || now_ms > kMaxSafeInt) return BadRequest("now is out of range");
  if (ttl_s < 1 || ttl_s > kMaxSealedTTLSeconds) return BadRequest("sealed_ttl_s is out of range");
  // Calling an empty std::function throws, so a missing callback is turned into an error before
  // use.
  if (!handled_before) return BadRequest("sealed drain needs the seen set");
  if (!live_grant) return BadRequest("sealed drain needs the live local grants");
  ZV_TRY_STATUS(AsString(Value(account), "account", 256, 1).error());
  // A default-constructed operation has an empty id, while a parsed one does not, so this catches
  // a value that never went through OpenSealedOp.
  if (op.Sealed.SealedID.empty()) return BadRequest("sealed drain needs an op opened by OpenSealedOp");
  if (op.Sealed.Origin.Account != account) return NewErr(kForbidden, "sealed op belongs to another account");
  if (handled_before(op.Sealed.SealedID)) return NewErr(kConflict, "sealed op already handled");
  // The limit itself still passes: with ttl_s 60 and now_ms 1000000, a ts of 940000 is accepted
  // and 939999 has expired.
  if (now_ms - op.Sealed.TS > ttl_s * 1000) return BadRequest("sealed op expired");
  if (op.Sealed.TS - now_ms > kSealedFutureSkewMs) return BadRequest("sealed op ts is in the future");
  if (!live_grant(op.Sealed.Origin, op.Plain.Op, op.Plain.Name))
    return NewErr(kForbidden, "sealed op names no live local grant that allows it");
  return {};
}

}  // namespace zv::zvv1
