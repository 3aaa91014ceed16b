// A release manifest fixture shared by the manifest and verification tests.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/vendrasource/canonical.h"
#include "core/vendrasource/trust.h"
#include "install/skilltree/tree.h"

namespace zv::vendrasource::fixture {

// The digest is one character repeated 64 times, so it has the shape of a hex SHA-256 but is the
// hash of no content here. A test that needs another well-formed digest passes another hex
// character.
inline json::Value File(std::string path, std::string mode, int size, char digest = 'c') {
  return json::Object{{"mode", mode}, {"path", path}, {"sha256", std::string(64, digest)}, {"size", size}};
}

// A valid v1 manifest with two files, one of them a declared script.
inline json::Object ValidV1() {
  // The members depend on one another: fileCount 2 is the length of files, treeSize 15 is 10 + 5,
  // the handle is the publisher part of identity, and the declared script is a listed path. The
  // files stand in byte order, where "SKILL.md" comes before "scripts/run.sh" because upper case
  // sorts first. The digests and the signature are well formed but computed from nothing.
  return json::Object{
      {"artifactDigest", "sha256:" + std::string(64, 'b')},
      {"artifactSize", 100},
      {"channel", "stable"},
      {"createdAt", "2026-03-01T12:00:00Z"},
      {"declaredScripts", json::Array{"scripts/run.sh"}},
      {"fileCount", 2},
      {"files", json::Array{File("SKILL.md", "100644", 10), File("scripts/run.sh", "100755", 5)}},
      {"identity", "@acme/tool"},
      {"keyId", "vendra-reg-0123456789abcdef"},
      {"kind", "skill"},
      {"publisher", json::Object{{"handle", "acme"}, {"verifiedBy", "github"}}},
      {"releaseDigest", "sha256:" + std::string(64, 'a')},
      {"schemaVersion", "vendra.release/v1"},
      {"signature", std::string(86, 'A') + "=="},
      {"signatureAlgorithm", "ed25519"},
      {"sourceProvenance", nullptr},
      {"treeSize", 15},
      {"version", "1.2.3"},
  };
}

// Has to equal the keyId in ValidV1, so that the key map of a Signer holds the key the manifest
// names.
inline constexpr std::string_view kKeyID = "vendra-reg-0123456789abcdef";

inline std::string Base64(std::string_view bytes, int variant) {
  // The reported length counts a trailing NUL: 64 signature bytes in the padded variant need 89
  // characters, of which 88 are text.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A test's own signing key; nothing here is the registry's.
struct Signer {
  std::string pub = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sec = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  Signer() {
    // sodium_init returns 0 the first time and 1 once it has run, so several signers in one
    // process pass; it has to come before the key pair is made.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
  }
  KeyMap Keys() const { return KeyMap{{std::string(kKeyID), pub}}; }
  // The signature of obj's payload, put into obj.
  void Sign(json::Object& obj) const {
    // ASSERT returns from Sign alone, so after a failure here obj keeps its old signature and the
    // calling test goes on.
    Result<std::string> payload = SigningPayload(obj);
    ASSERT_TRUE(payload.ok()) << payload.error().Message();
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                         reinterpret_cast<const unsigned char*>(sec.data()));
    obj.Set("signature", Base64(sig, sodium_base64_VARIANT_ORIGINAL));
  }
};

// The fixture with its releaseDigest set to what its files hash to.
inline json::Object Consistent() {
  json::Object m = fixture::ValidV1();
  std::vector<skilltree::Entry> entries;
  for (const json::Value& f : m.Find("files")->as_array())
    entries.push_back({f.GetString("path"), f.GetString("mode"), [&] {
                         int64_t n = 0;
                         f.Get("size")->GetInt64(&n);
                         return n;
                       }(), f.GetString("sha256")});
  Result<skilltree::Manifest> tree = skilltree::Build(entries);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  m.Set("releaseDigest", tree->Digest);
  return m;
}

// A function that returns a value can't use ASSERT, so a failure is recorded and the caller gets
// an empty string.
inline std::string Encode(const json::Object& m) {
  Result<std::string> doc = CanonicalJSON(json::Value(m));
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc.ok() ? *doc : std::string();
}

}  // namespace zv::vendrasource::fixture
