// What both registry drivers need to stand in for a publisher: base64 in
// the registry's spellings and a release manifest signed the way the
// registry signs it, so the client under test checks a real signature.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "core/vendrasource/canonical.h"
#include "core/vendrasource/trust.h"

namespace zv::benchvendra {

inline std::string Base64(const std::string& bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ReleaseFacts {
  std::string keyID;
  std::string artifactDigest;  // "sha256:<hex>"
  int64_t artifactSize = 0;
  int64_t fileCount = 0;
  int64_t treeSize = 0;
  std::string releaseDigest;
};

// The canonical manifest of one release of "@acme/big-tool" listing `files`,
// signed with the secret key `sec`; empty when signing fails.
inline std::string SignedManifest(const ReleaseFacts& f, json::Array files, const std::string& sec) {
  json::Object m{
      {"artifactDigest", f.artifactDigest},
      {"artifactSize", f.artifactSize},
      {"channel", "stable"},
      {"createdAt", "2026-03-01T12:00:00Z"},
      {"declaredScripts", json::Array{}},
      {"fileCount", f.fileCount},
      {"files", std::move(files)},
      {"identity", "@acme/big-tool"},
      {"keyId", f.keyID},
      {"kind", "skill"},
      {"publisher", json::Object{{"handle", "acme"}, {"verifiedBy", "github"}}},
      {"releaseDigest", f.releaseDigest},
      {"schemaVersion", "vendra.release/v1"},
      {"signatureAlgorithm", "ed25519"},
      {"sourceProvenance", nullptr},
      {"treeSize", f.treeSize},
      {"version", "1.2.3"},
  };
  zv::Result<std::string> payload = vendrasource::SigningPayload(m);
  if (!payload.ok()) return {};
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                       reinterpret_cast<const unsigned char*>(sec.data()));
  m.Set("signature", Base64(sig, sodium_base64_VARIANT_ORIGINAL));
  zv::Result<std::string> doc = vendrasource::CanonicalJSON(json::Value(m));
  return doc.ok() ? *doc : std::string();
}

}  // namespace zv::benchvendra
