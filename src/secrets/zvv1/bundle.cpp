/*
 * Seals a vault's recovery contents under one bundle key, wraps that key twice, and opens the
 * result through either wrap. Sealing runs the contents through the same plaintext parser and
 * checkpoint check that opening uses, so both sides hold to one format. Opening goes from the
 * outside in: wire format, vault and sequence, unwrapping, decryption, then agreement between the
 * inner and outer fields and the owner's signature. The caller remembers the highest sequence
 * seen, as nothing is kept between calls.
 */
#include "secrets/zvv1/bundle.h"

#include <sodium.h>

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/recoverykey.h"
#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

constexpr std::string_view kName = "recovery bundle";
constexpr std::string_view kPlain = "recovery bundle plaintext";

// The three associated-data builders differ in ctx, so a ciphertext made for one role does not
// open in another. Each also binds the vault and the sequence, which keeps a wrap from being moved
// to another bundle of a different vault or sequence.
Value EnvAAD(std::string_view vid, int64_t seq) {
  return Object{{"ctx", "zvv1/recovery-bundle"}, {"vault_id", vid}, {"bundle_seq", seq}};
}
// The Argon2 costs travel in the clear beside the wrap; binding them here makes a changed cost
// fail authentication.
Value PWAAD(std::string_view vid, int64_t seq, int64_t t, int64_t m, int64_t p) {
  return Object{{"ctx", "zvv1/bundle-pw-wrap"}, {"vault_id", vid}, {"bundle_seq", seq}, {"t", t}, {"m", m}, {"p", p}};
}
Value RKAAD(std::string_view vid, int64_t seq) {
  return Object{{"ctx", "zvv1/bundle-rk-wrap"}, {"vault_id", vid}, {"bundle_seq", seq}};
}

// The decoded plaintext. Vault keys are held as raw bytes, while the owner key and the recovery
// secret stay base64 text until they are used.
struct Contents {
  std::string VaultID;
  int64_t BundleSeq = 0;
  std::map<int64_t, Bytes> VK;
  std::string OwnerSignPub;
  std::string RecoverySignSK;
  Checkpoint Checkpoint_;
};

// Decimal epoch without a leading zero, 1..2^53-1.
std::optional<int64_t> ParseEpochKey(std::string_view k) {
  // The largest allowed value, 9007199254740991, has 16 digits. With at most 16 digits the sum
  // below stays under 10^16 and cannot overflow int64_t, so the range test can wait until after
  // the loop. Refusing a leading zero also rules out 0 itself and keeps "1" and "01" from naming
  // the same epoch.
  if (k.empty() || k.size() > 16 || k[0] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxSafeInt) return std::nullopt;
  return n;
}

Result<std::map<int64_t, Bytes>> ParseVKMap(const Value& v) {
  const std::string name = std::string(kPlain) + ".vk";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, name));
  if (o.empty() || o.size() > kMaxBundleEpochs) return BadRequestf("{} must hold 1..{} epochs", name, kMaxBundleEpochs);
  std::map<int64_t, Bytes> out;
  for (const auto& [k, key] : o) {
    auto epoch = ParseEpochKey(k);
    if (!epoch) return BadRequestf("{} has an invalid epoch key", name);
    ZV_ASSIGN_OR_RETURN(std::string text, AsB64(key, name + ".epoch", 32));
    // The dereference relies on AsB64 having accepted the text just above.
    out[*epoch] = *B64Decode(text);
  }
  return out;
}

Result<Contents> ParsePlaintext(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, kPlain));
  ZV_TRY_STATUS(CheckVersion(o, kPlain));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "vault_id", "bundle_seq", "vk", "owner_sign_pub", "recovery_sign_sk", "checkpoint"},
                          kPlain));
  Contents c;
  ZV_ASSIGN_OR_RETURN(c.VK, ParseVKMap(Field(o, "vk")));
  ZV_ASSIGN_OR_RETURN(c.Checkpoint_, ParseCheckpoint(Field(o, "checkpoint")));
  // The key of the checkpoint's epoch must be present; other gaps are allowed. A checkpoint at
  // epoch 3 is refused with keys for 1 and 2, but accepted with a key for 3 alone.
  if (!c.VK.count(c.Checkpoint_.KeyEpoch)) return BadRequestf("{}.vk lacks the checkpoint key_epoch", kPlain);
  ZV_ASSIGN_OR_RETURN(c.VaultID, AsB64(Field(o, "vault_id"), Sub(kPlain, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(c.BundleSeq, AsInt(Field(o, "bundle_seq"), Sub(kPlain, "bundle_seq"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(c.OwnerSignPub, AsB64(Field(o, "owner_sign_pub"), Sub(kPlain, "owner_sign_pub"), 32));
  ZV_ASSIGN_OR_RETURN(c.RecoverySignSK, AsB64(Field(o, "recovery_sign_sk"), Sub(kPlain, "recovery_sign_sk"), 32));
  return c;
}

// The author must be the device ID derived from owner_pub, and the signature must verify under
// that same key. On opening, owner_pub is the one found inside the bundle.
Status CheckBundleCheckpoint(std::string_view vault_id, std::string_view owner_pub, const Checkpoint& cp) {
  if (cp.VaultID != vault_id) return BadRequest("bundle checkpoint belongs to another vault");
  ZV_ASSIGN_OR_RETURN(std::string owner_id, DeviceIDFromSignPubB64(owner_pub));
  if (cp.Author != owner_id) return NewErr(kForbidden, "bundle checkpoint is not signed by the owner anchor");
  return VerifyObject(kCtxCheckpoint, cp.JSONValue(), owner_pub);
}

// Callers run this before ExactKeys, so a wrap with another algorithm and other members is
// reported as unsupported, not as malformed.
Status CheckWrapHeader(const Object& o, std::string_view name, std::string_view alg) {
  ZV_TRY_STATUS(CheckVersion(o, name));
  const Value& a = Field(o, "alg");
  if (!a.is_string() || a.as_string() != alg) return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", name));
  return {};
}

Result<BundlePasswordWrap> ParseBundlePW(const Value& v) {
  const std::string name = std::string(kName) + ".pw";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, name));
  ZV_TRY_STATUS(CheckWrapHeader(o, name, "argon2id-xc20p"));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "s", "t", "m", "p", "n", "ct"}, name));
  BundlePasswordWrap w;
  const Value &t = Field(o, "t"), &m = Field(o, "m"), &p = Field(o, "p");
  // A missing or non-integer cost is passed on as -1, so it is reported by the same validator as
  // an integer out of range. This return relies on the validator refusing -1.
  if (!t.is_int() || !m.is_int() || !p.is_int())
    return ValidateArgonValues(t.is_int() ? t.as_int() : -1, m.is_int() ? m.as_int() : -1, p.is_int() ? p.as_int() : -1);
  // The costs are bounded at parse time, before opening spends time and memory on the derivation
  // they ask for.
  ZV_TRY_STATUS(ValidateArgonValues(t.as_int(), m.as_int(), p.as_int()));
  w.T = t.as_int();
  w.M = m.as_int();
  w.P = p.as_int();
  ZV_ASSIGN_OR_RETURN(w.Salt, AsB64(Field(o, "s"), Sub(name, "s"), 16));
  ZV_ASSIGN_OR_RETURN(w.N, AsB64(Field(o, "n"), Sub(name, "n"), 24));
  // 48 bytes are the 32-byte bundle key plus the 16-byte authentication tag.
  ZV_ASSIGN_OR_RETURN(w.Ct, AsB64(Field(o, "ct"), Sub(name, "ct"), 48));
  return w;
}

Result<BundleRecoveryWrap> ParseBundleRK(const Value& v) {
  const std::string name = std::string(kName) + ".rk";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, name));
  ZV_TRY_STATUS(CheckWrapHeader(o, name, "rk-xc20p"));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "n", "ct"}, name));
  BundleRecoveryWrap w;
  ZV_ASSIGN_OR_RETURN(w.N, AsB64(Field(o, "n"), Sub(name, "n"), 24));
  ZV_ASSIGN_OR_RETURN(w.Ct, AsB64(Field(o, "ct"), Sub(name, "ct"), 48));
  return w;
}

// Takes the randomness by value because it fills the empty members and later wipes the key in its
// own copy. All validation of the contents comes before the costly password derivation.
Result<RecoveryBundle> Seal(const RecoveryBundleInput& in, testonly::BundleRandomness r) {
  ZV_TRY_STATUS(AsB64(Value(in.VaultID), "vault_id", 16).error());
  ZV_TRY_STATUS(AsInt(Value(in.BundleSeq), "bundle_seq", 1, kMaxSafeInt).error());
  ArgonParams a{in.T, in.M, in.P};
  // Defaults apply only when all three are zero. T = 3 with M and P left at 0 is validated as it
  // stands.
  if (a.T == 0 && a.M == 0 && a.P == 0) a = kArgonDefault;
  ZV_TRY_STATUS(ValidateArgonParams(a));
  Object vk;
  // Epochs are not checked here: 0 or -1 becomes the text "0" or "-1", which ParseEpochKey refuses
  // when the contents are parsed below.
  for (const auto& [epoch, key] : in.VaultKeys) vk[std::to_string(epoch)] = B64Encode(key);
  Value contents = Object{{"v", 1},
                          {"vault_id", in.VaultID},
                          {"bundle_seq", in.BundleSeq},
                          {"vk", vk},
                          {"owner_sign_pub", in.OwnerSignPub},
                          {"recovery_sign_sk", B64Encode(in.RecoverySignSecret)},
                          {"checkpoint", in.Checkpoint_.JSONValue()}};
  // Contents that could not be parsed on recovery are refused now, while the caller still has the
  // keys to correct them.
  ZV_TRY_STATUS(ParsePlaintext(contents).error());
  ZV_TRY_STATUS(CheckBundleCheckpoint(in.VaultID, in.OwnerSignPub, in.Checkpoint_));
  if (r.BundleKey.empty()) r.BundleKey = internal::RandomBytes(32);
  if (r.Salt.empty()) r.Salt = internal::RandomBytes(16);
  if (r.EnvNonce.empty()) r.EnvNonce = internal::RandomBytes(24);
  if (r.PWNonce.empty()) r.PWNonce = internal::RandomBytes(24);
  if (r.RKNonce.empty()) r.RKNonce = internal::RandomBytes(24);
  if (r.BundleKey.size() != 32) return BadRequest("bundle key must be 32 bytes");
  RecoveryBundle b;
  b.VaultID = in.VaultID;
  b.BundleSeq = in.BundleSeq;
  ZV_ASSIGN_OR_RETURN(Bytes plaintext, CJSON(contents));
  // The kid must stay "bk", since ParseRecoveryBundle accepts no other.
  ZV_ASSIGN_OR_RETURN(b.Env, SealEnvelopeWithNonce(r.BundleKey, plaintext, EnvAAD(in.VaultID, in.BundleSeq), "bk",
                                                   r.EnvNonce));
  ZV_ASSIGN_OR_RETURN(Bytes pw_kek, DerivePasswordKEK(in.Password, r.Salt, a.T, a.M, a.P));
  ZV_ASSIGN_OR_RETURN(Bytes pw_ct, XC20PSeal(pw_kek, r.PWNonce, r.BundleKey, PWAAD(in.VaultID, in.BundleSeq, a.T, a.M, a.P)));
  ZV_ASSIGN_OR_RETURN(Bytes rk_kek, DeriveRecoveryKEK(in.RecoveryKey));
  ZV_ASSIGN_OR_RETURN(Bytes rk_ct, XC20PSeal(rk_kek, r.RKNonce, r.BundleKey, RKAAD(in.VaultID, in.BundleSeq)));
  // Both wraps must be made before this point; wiping earlier would wrap zero bytes instead of the
  // key that sealed the envelope.
  sodium_memzero(r.BundleKey.data(), r.BundleKey.size());
  // Salt, costs and nonce are stored in the clear because the opener needs them to derive the
  // password key and unwrap.
  b.PW = BundlePasswordWrap{B64Encode(r.Salt), a.T, a.M, a.P, B64Encode(r.PWNonce), B64Encode(pw_ct)};
  b.RK = BundleRecoveryWrap{B64Encode(r.RKNonce), B64Encode(rk_ct)};
  return b;
}

}  // namespace

Value RecoveryBundle::JSONValue() const {
  return Object{{"v", 1},
                {"vault_id", VaultID},
                {"bundle_seq", BundleSeq},
                {"pw", Object{{"v", 1}, {"alg", "argon2id-xc20p"}, {"s", PW.Salt}, {"t", PW.T}, {"m", PW.M},
                              {"p", PW.P}, {"n", PW.N}, {"ct", PW.Ct}}},
                {"rk", Object{{"v", 1}, {"alg", "rk-xc20p"}, {"n", RK.N}, {"ct", RK.Ct}}},
                {"env", Env.JSONValue()}};
}

Result<RecoveryBundle> SealRecoveryBundle(const RecoveryBundleInput& in) { return Seal(in, {}); }

Result<RecoveryBundle> ParseRecoveryBundle(const Value& v) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, kName));
  ZV_TRY_STATUS(CheckVersion(o, kName));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "vault_id", "bundle_seq", "pw", "rk", "env"}, kName));
  RecoveryBundle b;
  ZV_ASSIGN_OR_RETURN(b.Env, ParseEnvelopeAs(Field(o, "env"), Sub(kName, "env")));
  if (b.Env.Kid != "bk") return BadRequest("recovery bundle.env.kid must be \"bk\"");
  ZV_ASSIGN_OR_RETURN(b.VaultID, AsB64(Field(o, "vault_id"), Sub(kName, "vault_id"), 16));
  ZV_ASSIGN_OR_RETURN(b.BundleSeq, AsInt(Field(o, "bundle_seq"), Sub(kName, "bundle_seq"), 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(b.PW, ParseBundlePW(Field(o, "pw")));
  ZV_ASSIGN_OR_RETURN(b.RK, ParseBundleRK(Field(o, "rk")));
  return b;
}

Result<OpenedRecoveryBundle> OpenRecoveryBundle(const Value& wire, std::string_view vault_id,
                                                std::string_view password, const std::optional<Bytes>& recovery_key,
                                                int64_t known_seq, std::string_view trusted_recovery_pub) {
  ZV_ASSIGN_OR_RETURN(RecoveryBundle b, ParseRecoveryBundle(wire));
  ZV_TRY_STATUS(AsB64(Value(vault_id), "vault_id", 16).error());
  if (vault_id != b.VaultID) return BadRequest("recovery bundle belongs to another vault");
  if (known_seq < 0) return BadRequest("known bundle_seq must be non-negative");
  // An equal sequence passes: with 5 known, bundles 5 and 6 are accepted and 4 is a rollback.
  if (b.BundleSeq < known_seq) return NewErr(kRollback, "recovery bundle is older than a known one");
  // The two sides are equal when both secrets are absent (true, true) or both are given (false,
  // false), and either case is refused. A recovery key that is present but empty counts as given.
  if (password.empty() == !recovery_key.has_value()) return BadRequest("provide exactly one of password or rk");
  Bytes bundle_key;
  if (!password.empty()) {
    // The costs come from the bundle, not from the current defaults, so a bundle sealed with other
    // accepted costs still opens. The decoded fields are dereferenced on the strength of the parse
    // above.
    ZV_ASSIGN_OR_RETURN(Bytes kek, DerivePasswordKEK(password, *B64Decode(b.PW.Salt), b.PW.T, b.PW.M, b.PW.P));
    ZV_ASSIGN_OR_RETURN(bundle_key, XC20POpen(kek, *B64Decode(b.PW.N), *B64Decode(b.PW.Ct),
                                              PWAAD(b.VaultID, b.BundleSeq, b.PW.T, b.PW.M, b.PW.P)));
  } else {
    ZV_ASSIGN_OR_RETURN(Bytes kek, DeriveRecoveryKEK(*recovery_key));
    ZV_ASSIGN_OR_RETURN(bundle_key, XC20POpen(kek, *B64Decode(b.RK.N), *B64Decode(b.RK.Ct), RKAAD(b.VaultID, b.BundleSeq)));
  }
  // The result is kept without an early return so that the bundle key is wiped on failure as well
  // as on success.
  auto plaintext = OpenParsedEnvelope(bundle_key, b.Env, EnvAAD(b.VaultID, b.BundleSeq));
  sodium_memzero(bundle_key.data(), bundle_key.size());
  if (!plaintext.ok()) return plaintext.error();
  ZV_ASSIGN_OR_RETURN(Value tree, CJSONParse(*plaintext));
  sodium_memzero(plaintext->data(), plaintext->size());
  ZV_ASSIGN_OR_RETURN(Contents c, ParsePlaintext(tree));
  // The vault and rollback checks above looked at the outer fields; this agreement extends them to
  // the contents about to be returned.
  if (c.VaultID != b.VaultID || c.BundleSeq != b.BundleSeq)
    return BadRequest("recovery bundle plaintext does not match its wire header");
  ZV_TRY_STATUS(CheckBundleCheckpoint(b.VaultID, c.OwnerSignPub, c.Checkpoint_));
  OpenedRecoveryBundle out;
  out.RecoverySignSecret = *B64Decode(c.RecoverySignSK);
  // The public key is derived from the secret, so the comparison below concerns the key this
  // secret really signs with.
  ZV_ASSIGN_OR_RETURN(Bytes rpub, SignPublicKey(out.RecoverySignSecret));
  out.RecoverySignPub = B64Encode(rpub);
  if (!trusted_recovery_pub.empty() && trusted_recovery_pub != out.RecoverySignPub)
    return NewErr(kForbidden, "recovery bundle holds a recovery key the membership chain no longer trusts");
  out.BundleSeq = c.BundleSeq;
  out.VaultKeys = std::move(c.VK);
  out.OwnerSignPub = c.OwnerSignPub;
  out.Checkpoint_ = c.Checkpoint_;
  // Opening by recovery key leaves this false whatever the costs are, because the password wrap
  // was not used.
  out.WeakParams = !password.empty() && ArgonNeedsUpgrade({b.PW.T, b.PW.M, b.PW.P});
  return out;
}

namespace testonly {
Result<RecoveryBundle> SealRecoveryBundle(const RecoveryBundleInput& in, const BundleRandomness& r) {
  return Seal(in, r);
}
}  // namespace testonly

}  // namespace zv::zvv1
