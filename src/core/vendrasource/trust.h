// Which signing keys a manifest may be signed with, and the verification
// that decides whether a served manifest is trusted.
//
// Exactly one key is built into the program, chosen at build time
// (ZV_VENDRA_KEY_ID and ZV_VENDRA_PUBLIC_KEY), so no key lives in the source
// tree. A verification sees a TrustSet: the trusted keys and the key ids the
// registry has revoked, a revoked id refused even when its key is trusted.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/vendrasource/manifest.h"

namespace zv::vendrasource {

// Key id -> 32-byte raw Ed25519 public key.
using KeyMap = std::map<std::string, std::string>;

// The key built into this program; fails when the build gave no key or one
// that is not 43 characters of unpadded URL-safe base64 of 32 bytes.
Result<KeyMap> EmbeddedKeys();
// The same check for a given id and key text (the build's own).
Result<KeyMap> DecodeKey(std::string_view id, std::string_view b64url);

// Never changed once built, so a verification is not disturbed by a
// revocation refresh elsewhere.
class TrustSet {
 public:
  TrustSet(std::optional<KeyMap> keys, const std::vector<std::string>& revoked);
  // Nothing on success, else a VerifyError.
  Status Verify(std::string_view keyID, std::string_view signature, std::string_view payload) const;

 private:
  KeyMap keys_;
  std::set<std::string, std::less<>> revoked_;
};

inline TrustSet NewTrustSet(std::optional<KeyMap> keys, const std::vector<std::string>& revoked) {
  return TrustSet(std::move(keys), revoked);
}

// Canonical form, members, tree digest, then signature; the release named
// by the digest of its signing payload. Every failure is a VerifyError.
// A null trust set trusts no key.
Result<Release> VerifyManifest(std::string_view served, const TrustSet* trust);

// "sha256:" and the lower-case hex SHA-256 of data.
std::string Sha256Digest(std::string_view data);

// The key ids among ids, sorted by bytes, without repeats.
std::vector<std::string> ValidKeyIDs(const std::vector<std::string>& ids);

}  // namespace zv::vendrasource
