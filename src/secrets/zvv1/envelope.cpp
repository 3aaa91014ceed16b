/*
 * Seals and opens byte strings with XChaCha20-Poly1305, carries the result in a small JSON
 * envelope, and derives the keys of an epoch from the vault key with HKDF. The sealing functions
 * check the envelope kid, encrypt through XC20PSeal and store nonce and ciphertext as base64url;
 * opening parses the envelope, decodes both and ends in XC20POpen. Associated data is encoded as
 * canonical JSON on both sides, so an equal value must be supplied to open what was sealed. The
 * epoch tag functions convert between an epoch number and its kid text.
 */
#include "secrets/zvv1/envelope.h"

#include <sodium.h>

#include <unordered_set>

#include "secrets/zvv1/crypto_internal.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// libsodium takes key and nonce as bare pointers and reads 32 and 24 bytes, so wrong sizes must be
// stopped here.
Status CheckKeyNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return BadRequest("AEAD key must be 32 bytes");
  if (nonce.size() != 24) return BadRequest("nonce must be 24 bytes");
  return {};
}

// Does not check kid; both callers validate it first.
Result<Envelope> Seal(std::string_view key, std::string_view plaintext, const Value& associated, std::string_view kid,
                      std::string_view nonce) {
  ZV_ASSIGN_OR_RETURN(Bytes ct, XC20PSeal(key, nonce, plaintext, associated));
  Envelope e;
  e.Kid = std::string(kid);
  e.N = B64Encode(nonce);
  e.Ct = B64Encode(ct);
  return e;
}

}  // namespace

Value Envelope::JSONValue() const {
  return Object{{"v", 1}, {"alg", "xc20p"}, {"kid", Kid}, {"n", N}, {"ct", Ct}};
}

Result<Bytes> XC20PSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                        const Value& associated) {
  ZV_TRY_STATUS(CheckKeyNonce(key, nonce));
  if (plaintext.size() > kMaxPlaintext) return BadRequest("plaintext exceeds 65536 bytes");
  // Canonical encoding makes the bytes independent of the order in which the caller listed the
  // members.
  ZV_ASSIGN_OR_RETURN(Bytes ad, CJSON(associated));
  internal::EnsureSodium();
  // The tag is appended to the ciphertext, so an empty plaintext still gives kTagBytes of output.
  Bytes out(plaintext.size() + kTagBytes, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, U(plaintext),
                                             plaintext.size(), U(ad), ad.size(), nullptr, U(nonce), U(key));
  out.resize(len);
  return out;
}

Result<Bytes> XC20POpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                        const Value& associated) {
  ZV_TRY_STATUS(CheckKeyNonce(key, nonce));
  // The lower bound also protects the subtraction below, which would wrap around for input shorter
  // than a tag.
  if (ciphertext.size() < kTagBytes || ciphertext.size() > kMaxPlaintext + kTagBytes)
    return BadRequest("ciphertext length out of range");
  ZV_ASSIGN_OR_RETURN(Bytes ad, CJSON(associated));
  internal::EnsureSodium();
  Bytes out(ciphertext.size() - kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                 U(ciphertext), ciphertext.size(), U(ad), ad.size(), U(nonce),
                                                 U(key)) != 0) {
    // A wrong key, nonce or associated value and altered ciphertext all end here with the same
    // error, and no plaintext is returned.
    sodium_memzero(out.data(), out.size());
    return NewErr(kDecryptFailed, "AEAD authentication failed");
  }
  out.resize(len);
  return out;
}

Result<Envelope> SealEnvelope(std::string_view key, std::string_view plaintext, const Value& associated,
                              std::string_view kid) {
  if (!ValidEnvelopeKid(kid)) return BadRequest("envelope kid is invalid");
  // A new random nonce is drawn for each call, so sealing the same plaintext twice gives different
  // envelopes.
  return Seal(key, plaintext, associated, kid, internal::RandomBytes(24));
}

Result<Envelope> SealEnvelopeWithNonce(std::string_view key, std::string_view plaintext, const Value& associated,
                                       std::string_view kid, std::string_view nonce) {
  if (!ValidEnvelopeKid(kid)) return BadRequest("envelope kid is invalid");
  return Seal(key, plaintext, associated, kid, nonce);
}

bool ValidEnvelopeKid(std::string_view kid) {
  if (kid.empty() || kid.size() > 64) return false;
  for (char c : kid)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

Result<Envelope> ParseEnvelopeAs(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, path));
  ZV_TRY_STATUS(CheckVersion(o, path));
  // Checked before the member list, so an envelope of another algorithm is reported as unsupported
  // even if its members differ.
  const Value& alg = Field(o, "alg");
  if (!alg.is_string() || alg.as_string() != "xc20p")
    return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported alg", path));
  ZV_TRY_STATUS(ExactKeys(o, {"v", "alg", "kid", "n", "ct"}, path));
  const Value& kid = Field(o, "kid");
  if (!kid.is_string() || !ValidEnvelopeKid(kid.as_string())) return BadRequestf("{}.kid is invalid", path);
  Envelope e;
  e.Kid = kid.as_string();
  ZV_ASSIGN_OR_RETURN(e.N, AsB64(Field(o, "n"), Sub(path, "n"), 24));
  // No exact length is asked for here, since it depends on the plaintext; XC20POpen enforces the
  // range.
  ZV_ASSIGN_OR_RETURN(e.Ct, AsB64(Field(o, "ct"), Sub(path, "ct"), -1));
  return e;
}

Result<Envelope> ParseEnvelope(const Value& v) { return ParseEnvelopeAs(v, "envelope"); }

// For callers that already hold a parsed envelope; it does not look at the kid.
Result<Bytes> OpenParsedEnvelope(std::string_view key, const Envelope& env, const Value& associated) {
  ZV_ASSIGN_OR_RETURN(Bytes nonce, B64Decode(env.N));
  ZV_ASSIGN_OR_RETURN(Bytes ct, B64Decode(env.Ct));
  return XC20POpen(key, nonce, ct, associated);
}

Result<Bytes> OpenEnvelope(std::string_view key, const Value& envelope, const Value& associated,
                           std::string_view expected_kid) {
  ZV_ASSIGN_OR_RETURN(Envelope env, ParseEnvelopeAs(envelope, "envelope"));
  // An empty expected_kid skips the comparison.
  if (!expected_kid.empty() && env.Kid != expected_kid) return BadRequest("envelope kid mismatch");
  return OpenParsedEnvelope(key, env, associated);
}

// Epoch 12 becomes "e12", which also fits the rules of ValidEnvelopeKid.
Result<std::string> EpochTag(int64_t epoch) {
  if (epoch < 1 || epoch > kMaxSafeInt) return BadRequest("key_epoch must be a positive integer");
  return "e" + std::to_string(epoch);
}

Result<int64_t> ParseEpochTag(std::string_view text) {
  auto bad = [] { return BadRequest("envelope kid is not an epoch tag"); };
  // At most 16 digits follow the "e", as many as kMaxSafeInt has, so n cannot overflow int64_t
  // before the final check. Refusing a leading zero leaves each epoch one tag: "e7" is read, "e07"
  // is not.
  if (text.size() < 2 || text.size() > 17 || text[0] != 'e' || text[1] < '1' || text[1] > '9') return bad();
  int64_t n = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return bad();
    n = n * 10 + (text[i] - '0');
  }
  if (n > kMaxSafeInt) return bad();
  return n;
}

// 16 random bytes become 22 base64url characters, the form AsB64 checks for vault and device IDs.
std::string RandomID() { return B64Encode(internal::RandomBytes(16)); }

Status AssertUniqueNonces(const std::vector<Envelope>& envs) {
  // Holds views into envs, so nothing is copied. The caller must pass only envelopes sealed under
  // one key, because the key is not visible here.
  std::unordered_set<std::string_view> seen;
  for (const Envelope& e : envs)
    if (!seen.insert(e.N).second) return BadRequest("duplicate nonce under the same key");
  return {};
}

Result<Bytes> HkdfN(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  Bytes out;
  if (!internal::HkdfSha256(ikm, salt, info, n, out)) return BadRequest("hkdf: key derivation failed");
  return out;
}

Result<Bytes> Hkdf32(std::string_view ikm, std::string_view salt, std::string_view info) {
  return HkdfN(ikm, salt, info, 32);
}

Result<Bytes> DeriveEpochKey(std::string_view vault_key, std::string_view vault_id, int64_t epoch,
                             std::string_view label) {
  if (vault_key.size() != 32) return BadRequest("vault key must be 32 bytes");
  ZV_ASSIGN_OR_RETURN(int64_t e, AsInt(Value(epoch), "key_epoch", 1, kMaxSafeInt));
  ZV_ASSIGN_OR_RETURN(std::string vid, AsB64(Value(vault_id), "vault_id", 16));
  // The salt is the 16 decoded bytes of the vault ID, not its text.
  ZV_ASSIGN_OR_RETURN(Bytes salt, B64Decode(vid));
  ZV_ASSIGN_OR_RETURN(Bytes epoch_obj, CJSON(Object{{"key_epoch", e}}));
  // The info is the label directly followed by the JSON, for epoch 7 label{"key_epoch":7}. Another
  // label or epoch therefore gives an unrelated key from the same vault key; changing this layout
  // changes every derived key.
  std::string info(label);
  info += epoch_obj;
  return Hkdf32(vault_key, salt, info);
}

Result<Bytes> NameIndexKey(std::string_view vault_key, std::string_view vault_id, int64_t epoch) {
  return DeriveEpochKey(vault_key, vault_id, epoch, kLabelNameIndex);
}

}  // namespace zv::zvv1
