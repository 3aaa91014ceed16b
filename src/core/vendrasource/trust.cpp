/*
 * Decides whether a served manifest is genuine. VerifyManifest proves the canonical form, decodes
 * the release, compares its digests, and then has TrustSet check the Ed25519 signature over the
 * signing payload. A TrustSet holds the trusted keys by id and the revoked ids, and its check
 * changes neither. The small helpers at the end supply the digest format and the cleaned id lists
 * that the revocation file is built on.
 */
#include "core/vendrasource/trust.h"

#include <sodium.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/vendrasource/canonical.h"
#include "platform/digest/sha256.h"

namespace zv::vendrasource {
namespace {

constexpr size_t kKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureBytes = crypto_sign_BYTES;

// Strict decoding: the whole text, no white space, no stray padding or
// non-zero trailing bits (libsodium refuses both).
std::optional<std::string> DecodeBase64(std::string_view text, int variant, size_t want) {
  // Decoded base64 is shorter than its text, so a buffer of the text's length is large enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early, so end must be
  // compared with the end of the text. The null argument means that no characters are skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size() || len != want)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// A 32-byte key is 256 bits, which takes 43 base64 characters of six bits without padding; any
// other length is refused before decoding.
Result<KeyMap> DecodeKey(std::string_view id, std::string_view b64url) {
  std::optional<std::string> key =
      b64url.size() == 43 ? DecodeBase64(b64url, sodium_base64_VARIANT_URLSAFE_NO_PADDING, kKeyBytes)
                          : std::nullopt;
  if (!key) return Error::New(fmt::format("vendrasource: embedded key {} is not a raw Ed25519 public key", id));
  return KeyMap{{std::string(id), std::move(*key)}};
}

// With no keys given the map is empty, so each signature fails as revoked or unknown.
TrustSet::TrustSet(std::optional<KeyMap> keys, const std::vector<std::string>& revoked)
    : keys_(keys ? std::move(*keys) : KeyMap{}), revoked_(revoked.begin(), revoked.end()) {}

Status TrustSet::Verify(std::string_view keyID, std::string_view signature, std::string_view payload) const {
  const std::string id = strutil::Quote(keyID);
  // Revocation is tested before the lookup, so a key that is both trusted and revoked is refused,
  // and reported as revoked.
  if (revoked_.contains(keyID)) return MakeVerifyError("signature.revoked_key", "keyId", fmt::format("key {} is revoked", id));
  const auto key = keys_.find(std::string(keyID));
  if (key == keys_.end()) return MakeVerifyError("signature.unknown_key", "keyId", fmt::format("key {} is not trusted", id));
  // The libsodium call below reads a fixed 32 bytes through a raw pointer, so a shorter key must
  // not reach it.
  if (key->second.size() != kKeyBytes)
    return MakeVerifyError("signature.invalid_key", "keyId", fmt::format("key {} is not an Ed25519 public key", id));
  std::optional<std::string> sig = DecodeBase64(signature, sodium_base64_VARIANT_ORIGINAL, kSignatureBytes);
  if (!sig)
    return MakeVerifyError("signature.mismatch", "signature", "signature is not a padded base64 Ed25519 signature");
  // sodium_init returns 1 when the library is already set up, so a negative result alone is a
  // failure and calling it each time is fine.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                  reinterpret_cast<const unsigned char*>(key->second.data())) != 0)
    return MakeVerifyError("signature.mismatch", "signature", fmt::format("signature does not verify with key {}", id));
  return {};
}

// Returns a release when every step passes. A null trust set is refused late, after the structural
// checks, so a malformed manifest is reported as malformed and not as an unknown key.
Result<Release> VerifyManifest(std::string_view served, const TrustSet* trust) {
  Result<json::Object> obj = ParseCanonical(served);
  if (!obj.ok()) return MakeVerifyError("release.non_canonical", "", obj.error().Message());
  ZV_ASSIGN_OR_RETURN(Release r, DecodeManifest(*obj));
  // The signature covers the manifest, so its stated release digest must also agree with the
  // digest of its file list.
  if (r.TreeDigest != r.ReleaseDigest)
    return MakeVerifyError("release.tree_digest_mismatch", "releaseDigest",
                           fmt::format("releaseDigest {}, files digest {}", r.ReleaseDigest, r.TreeDigest));
  Result<std::string> payload = SigningPayload(*obj);
  if (!payload.ok()) return MakeVerifyError("release.non_canonical", "", payload.error().Message());
  if (trust == nullptr) return MakeVerifyError("signature.unknown_key", "keyId", "no key is trusted");
  ZV_TRY_STATUS(trust->Verify(r.KeyID, r.Signature, *payload));
  // Taken over the signing payload, not the served bytes, which are kept whole in Document.
  r.ManifestDigest = Sha256Digest(*payload);
  r.Document = std::string(served);
  return r;
}

std::string Sha256Digest(std::string_view data) { return "sha256:" + digest::Sha256Hex(data); }

// Sorting comes first because std::unique removes only neighbouring duplicates. PersistRevoked
// relies on the result being free of duplicates when it compares sizes to see whether an id is
// new.
std::vector<std::string> ValidKeyIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (IsKeyID(id)) out.push_back(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zv::vendrasource
