#include "core/vendrasource/trust.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "core/vendrasource/canonical.h"
#include "core/vendrasource/manifest_fixture.h"
#include "install/skilltree/tree.h"
#include "platform/digest/sha256.h"

namespace zv::vendrasource {
namespace {

constexpr std::string_view kKeyID = "vendra-reg-0123456789abcdef";

std::string Base64(std::string_view bytes, int variant) {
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
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
  }
  KeyMap Keys() const { return KeyMap{{std::string(kKeyID), pub}}; }
  // The signature of obj's payload, put into obj.
  void Sign(json::Object& obj) const {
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
json::Object Consistent() {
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

std::string Encode(const json::Object& m) {
  Result<std::string> doc = CanonicalJSON(json::Value(m));
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc.ok() ? *doc : std::string();
}

TEST(VerifyManifestTest, AcceptsASignedManifestAndNamesItByItsPayload) {
  const Signer signer;
  json::Object m = Consistent();
  signer.Sign(m);
  const std::string doc = Encode(m);
  const TrustSet trust = newTrustSet(signer.Keys(), {});
  Result<Release> r = VerifyManifest(doc, &trust);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Result<std::string> payload = SigningPayload(m);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(r->ManifestDigest, "sha256:" + digest::Sha256Hex(*payload));
  EXPECT_EQ(r->Document, doc);
  EXPECT_EQ(r->Identity, "@acme/tool");

  // The name does not depend on the signature's value.
  m.Set("signature", std::string(86, 'B') + "==");
  EXPECT_EQ(sha256Digest(*SigningPayload(m)), r->ManifestDigest);
}

TEST(VerifyManifestTest, RefusesEachFault) {
  const Signer signer, other;
  struct Case {
    std::string name;
    std::function<void(json::Object&)> afterSigning;  // changes the signed manifest
    std::vector<std::string> revoked;
    std::optional<KeyMap> keys;  // nullopt: the signer's
    std::string reason, field, detail;
  };
  const std::string quotedID = "\"" + std::string(kKeyID) + "\"";
  const std::vector<Case> cases = {
      {"changed channel", [](json::Object& m) { m.Set("channel", "beta"); }, {}, std::nullopt,
       "signature.mismatch", "signature", "signature does not verify with key " + quotedID},
      {"changed createdAt", [](json::Object& m) { m.Set("createdAt", "2026-03-02T12:00:00Z"); }, {}, std::nullopt,
       "signature.mismatch", "signature", "signature does not verify with key " + quotedID},
      {"changed key id", [](json::Object& m) { m.Set("keyId", "someone-else"); }, {}, std::nullopt,
       "signature.unknown_key", "keyId", "key \"someone-else\" is not trusted"},
      {"revoked key", [](json::Object&) {}, {std::string(kKeyID)}, std::nullopt, "signature.revoked_key", "keyId",
       "key " + quotedID + " is revoked"},
      {"another key", [](json::Object&) {}, {}, other.Keys(), "signature.mismatch", "signature",
       "signature does not verify with key " + quotedID},
      {"no key trusted", [](json::Object&) {}, {}, KeyMap{}, "signature.unknown_key", "keyId",
       "key " + quotedID + " is not trusted"},
      {"short key", [](json::Object&) {}, {}, KeyMap{{std::string(kKeyID), std::string(31, 'k')}},
       "signature.invalid_key", "keyId", "key " + quotedID + " is not an Ed25519 public key"},
      {"signature of zeros", [](json::Object& m) { m.Set("signature", std::string(86, 'A') + "=="); }, {},
       std::nullopt, "signature.mismatch", "signature", "signature does not verify with key " + quotedID},
      // A file list that does not hash to the signed digest is refused
      // before the signature, which a changed list also breaks.
      {"wrong file list",
       [](json::Object& m) {
         m.Find("files")->as_array()[0].as_object().Set("sha256", std::string(64, 'd'));
       },
       {}, std::nullopt, "release.tree_digest_mismatch", "releaseDigest", ""},
      {"wrong file list and bad signature",
       [](json::Object& m) {
         m.Find("files")->as_array()[0].as_object().Set("sha256", std::string(64, 'd'));
         m.Set("signature", std::string(86, 'A') + "==");
       },
       {}, std::nullopt, "release.tree_digest_mismatch", "releaseDigest", ""},
      {"member fault before signature", [](json::Object& m) { m.Set("fileCount", 9); }, {}, std::nullopt,
       "mismatch", "fileCount", "fileCount 9, files lists 2"},
  };
  for (const Case& c : cases) {
    json::Object m = Consistent();
    signer.Sign(m);
    c.afterSigning(m);
    const TrustSet trust = newTrustSet(c.keys ? *c.keys : signer.Keys(), c.revoked);
    Result<Release> r = VerifyManifest(Encode(m), &trust);
    ASSERT_FALSE(r.ok()) << c.name;
    const VerifyError* ve = VerifyErrorOf(r.error());
    ASSERT_NE(ve, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ve->Reason, c.reason) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ve->Field, c.field) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(ve->Detail, c.detail) << c.name;
    }
  }
}

TEST(VerifyManifestTest, TreeDigestMismatchNamesBothDigests) {
  const Signer signer;
  json::Object m = Consistent();
  const std::string want = m.Find("releaseDigest")->as_string();
  m.Set("releaseDigest", "sha256:" + std::string(64, 'f'));
  signer.Sign(m);
  const TrustSet trust = newTrustSet(signer.Keys(), {});
  Result<Release> r = VerifyManifest(Encode(m), &trust);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "release.tree_digest_mismatch at releaseDigest: releaseDigest sha256:" +
                                     std::string(64, 'f') + ", files digest " + want);
}

TEST(VerifyManifestTest, RefusesServedBytesThatAreNotCanonical) {
  const Signer signer;
  json::Object m = Consistent();
  signer.Sign(m);
  const TrustSet trust = newTrustSet(signer.Keys(), {});
  for (const std::string& doc : {Encode(m) + "\n", " " + Encode(m), std::string("[]")}) {
    Result<Release> r = VerifyManifest(doc, &trust);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(VerifyErrorOf(r.error()), nullptr);
    EXPECT_EQ(VerifyErrorOf(r.error())->Reason, "release.non_canonical") << r.error().Message();
    EXPECT_EQ(VerifyErrorOf(r.error())->Field, "");
  }
  Result<Release> r = VerifyManifest(Encode(m), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "signature.unknown_key at keyId: no key is trusted");
}

TEST(SigningKeyTest, DecodesOnlyARawUnpaddedURLSafeKey) {
  const Signer signer;
  const std::string good = Base64(signer.pub, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  ASSERT_EQ(good.size(), 43u);
  Result<KeyMap> keys = decodeKey(kKeyID, good);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->at(std::string(kKeyID)), signer.pub);

  // The last character carries two bits past the key's 256: set one.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string trailing = good.substr(0, 42) + kAlphabet[kAlphabet.find(good.back()) | 1];
  const std::vector<std::string> bad = {
      "",
      good + "=",
      good.substr(0, 42),
      trailing,
      Base64(signer.pub, sodium_base64_VARIANT_ORIGINAL),
      good.substr(0, 20) + "\n" + good.substr(21),
      Base64(std::string(33, 'x'), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
  };
  for (const std::string& text : bad) {
    Result<KeyMap> k = decodeKey(kKeyID, text);
    ASSERT_FALSE(k.ok()) << text;
    EXPECT_EQ(k.error().Message(),
              "vendrasource: embedded key vendra-reg-0123456789abcdef is not a raw Ed25519 public key");
  }
}

TEST(SigningKeyTest, ValidKeyIDsSortsDropsRepeatsAndInvalidIDs) {
  EXPECT_EQ(validKeyIDs({"zeta-1", "Alpha", "a", "beta_2", "zeta-1", "-x", "beta.1", std::string(65, 'k')}),
            (std::vector<std::string>{"beta.1", "beta_2", "zeta-1"}));
}

}  // namespace
}  // namespace zv::vendrasource
