/*
 * Signs manifests with freshly made keys and checks what VerifyManifest accepts, what it refuses
 * and in which order its checks apply. The usual path is to build a consistent manifest, sign it,
 * alter it, encode it and verify it against a TrustSet of keys and revoked ids. Whether a change
 * comes before or after signing decides which check it reaches. Refusals are compared by reason,
 * field and detail. The last two tests cover decoding one key and filtering key ids.
 */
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

using fixture::Base64;
using fixture::Consistent;
using fixture::Encode;
using fixture::kKeyID;
using fixture::Signer;

TEST(VerifyManifestTest, AcceptsASignedManifestAndNamesItByItsPayload) {
  const Signer signer;
  json::Object m = Consistent();
  // Signing writes into the manifest object itself, so the document must be encoded afterwards.
  signer.Sign(m);
  const std::string doc = Encode(m);
  const TrustSet trust = NewTrustSet(signer.Keys(), {});
  Result<Release> r = VerifyManifest(doc, &trust);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Result<std::string> payload = SigningPayload(m);
  ASSERT_TRUE(payload.ok());
  // The release is named by the hash of the signing payload, not of the served document, which
  // also contains the signature.
  EXPECT_EQ(r->ManifestDigest, "sha256:" + digest::Sha256Hex(*payload));
  EXPECT_EQ(r->Document, doc);
  EXPECT_EQ(r->Identity, "@acme/tool");

  // The name does not depend on the signature's value.
  m.Set("signature", std::string(86, 'B') + "==");
  // Replacing the signature leaves the digest unchanged, so the payload cannot include its value.
  // If it did, signing the same content again would give the release another name.
  EXPECT_EQ(Sha256Digest(*SigningPayload(m)), r->ManifestDigest);
}

TEST(VerifyManifestTest, RefusesEachFault) {
  const Signer signer, other;
  // Each case starts from a correctly signed manifest. An empty keys option means the signer's own
  // keys, while an empty KeyMap means that no key is known at all, so the two must not be merged.
  // An empty detail skips that comparison.
  struct Case {
    std::string name;
    std::function<void(json::Object&)> afterSigning;  // changes the signed manifest
    std::vector<std::string> revoked;
    std::optional<KeyMap> keys;  // nullopt: the signer's
    std::string reason, field, detail;
  };
  const std::string quotedID = "\"" + std::string(kKeyID) + "\"";
  // The order of checks shows in cases with two faults. The changed key id also breaks the
  // signature but is reported as an unknown key, and the revoked key is refused although its
  // signature is valid. The short key has 31 bytes where Ed25519 needs 32.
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
         // Only the first file's hash changes, so the list no longer gives the signed
         // releaseDigest.
         m.Find("files")->as_array()[0].as_object().Set("sha256", std::string(64, 'd'));
       },
       {}, std::nullopt, "release.tree_digest_mismatch", "releaseDigest", ""},
      {"wrong file list and bad signature",
       [](json::Object& m) {
         m.Find("files")->as_array()[0].as_object().Set("sha256", std::string(64, 'd'));
         // 86 letters A and two padding signs decode to 64 zero bytes, the length of an Ed25519
         // signature. The value is therefore well formed, and the digest mismatch must still be
         // reported first.
         m.Set("signature", std::string(86, 'A') + "==");
       },
       {}, std::nullopt, "release.tree_digest_mismatch", "releaseDigest", ""},
      {"member fault before signature", [](json::Object& m) { m.Set("fileCount", 9); }, {}, std::nullopt,
       "mismatch", "fileCount", "fileCount 9, files lists 2"},
  };
  for (const Case& c : cases) {
    // The manifest is rebuilt for each case because the change is made in place and would
    // otherwise carry over to the next one.
    json::Object m = Consistent();
    signer.Sign(m);
    c.afterSigning(m);
    const TrustSet trust = NewTrustSet(c.keys ? *c.keys : signer.Keys(), c.revoked);
    Result<Release> r = VerifyManifest(Encode(m), &trust);
    ASSERT_FALSE(r.ok()) << c.name;
    const VerifyError* ve = VerifyErrorOf(r.error());
    // A null pointer means the error carries no VerifyError. Stopping here prevents the lines
    // below from reading through it.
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
  // This has to be read before the next line overwrites it. The fixture is consistent, so its
  // value is also the digest of the listed files.
  const std::string want = m.Find("releaseDigest")->as_string();
  m.Set("releaseDigest", "sha256:" + std::string(64, 'f'));
  // Signing after the change keeps the signature valid, which leaves the digest as the only fault
  // in this manifest.
  signer.Sign(m);
  const TrustSet trust = NewTrustSet(signer.Keys(), {});
  Result<Release> r = VerifyManifest(Encode(m), &trust);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "release.tree_digest_mismatch at releaseDigest: releaseDigest sha256:" +
                                     std::string(64, 'f') + ", files digest " + want);
}

TEST(VerifyManifestTest, RefusesServedBytesThatAreNotCanonical) {
  const Signer signer;
  json::Object m = Consistent();
  signer.Sign(m);
  const TrustSet trust = NewTrustSet(signer.Keys(), {});
  // A newline at the end or a space at the start keeps the JSON value the same but changes the
  // bytes, and that is enough for refusal. An empty array gets the same reason. Field stays empty
  // because the fault concerns the whole document.
  for (const std::string& doc : {Encode(m) + "\n", " " + Encode(m), std::string("[]")}) {
    Result<Release> r = VerifyManifest(doc, &trust);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(VerifyErrorOf(r.error()), nullptr);
    EXPECT_EQ(VerifyErrorOf(r.error())->Reason, "release.non_canonical") << r.error().Message();
    EXPECT_EQ(VerifyErrorOf(r.error())->Field, "");
  }
  // A null trust set is a permitted argument and gives an ordinary error, so a caller without keys
  // cannot get a release by accident.
  Result<Release> r = VerifyManifest(Encode(m), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "signature.unknown_key at keyId: no key is trusted");
}

TEST(SigningKeyTest, DecodesOnlyARawUnpaddedURLSafeKey) {
  const Signer signer;
  const std::string good = Base64(signer.pub, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // 32 bytes are 256 bits. At six bits a character that takes 43 characters, which hold 258 bits.
  ASSERT_EQ(good.size(), 43u);
  Result<KeyMap> keys = DecodeKey(kKeyID, good);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->at(std::string(kKeyID)), signer.pub);

  // The last character carries two bits past the key's 256: set one.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // In a correct key the two spare bits are zero, so the last character's index is a multiple of 4
  // and setting the lowest bit always changes it: index 8, I, becomes 9, J. A lenient decoder
  // would return the same key for both texts.
  const std::string trailing = good.substr(0, 42) + kAlphabet[kAlphabet.find(good.back()) | 1];
  // The other texts are empty, padded, one character short, in the standard padded alphabet,
  // broken by a newline, or proper base64 of 33 bytes. One key must have exactly one accepted
  // spelling.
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
    Result<KeyMap> k = DecodeKey(kKeyID, text);
    ASSERT_FALSE(k.ok()) << text;
    EXPECT_EQ(k.error().Message(),
              "vendrasource: embedded key vendra-reg-0123456789abcdef is not a raw Ed25519 public key");
  }
}

TEST(SigningKeyTest, ValidKeyIDsSortsDropsRepeatsAndInvalidIDs) {
  // Dropped are the upper-case Alpha, the single letter a, the leading hyphen, the 65-character id
  // and the second zeta-1. Sorting is by byte value, so the dot (46) puts beta.1 before beta_2,
  // whose underscore is 95.
  EXPECT_EQ(ValidKeyIDs({"zeta-1", "Alpha", "a", "beta_2", "zeta-1", "-x", "beta.1", std::string(65, 'k')}),
            (std::vector<std::string>{"beta.1", "beta_2", "zeta-1"}));
}

}  // namespace
}  // namespace zv::vendrasource
