/*
 * Checks authenticated encryption with XChaCha20-Poly1305, the envelope object built on it, the
 * epoch tags used as key ids, and the derivation of keys per epoch. The low-level calls are tried
 * at their size limits. Envelopes are then sealed and opened under changed keys, contexts and
 * ciphertexts. The context from Ctx is associated data: it isn't stored in the envelope, so the
 * opener has to supply the same value again.
 */
#include "secrets/zvv1/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;
using testutil::Seq;

const std::string kVid = "AAECAwQFBgcICQoLDA0ODw";
const std::string kKey = Seq(32, 0);

// Builds the associated data. The defaults give the matching context, and a test overrides the
// epoch or the vault id to get one that differs in a single field.
Value Ctx(int64_t epoch = 1, std::string vid = kVid) {
  return Object{{"ctx", "zvv1/audit"}, {"vault_id", vid}, {"key_epoch", epoch}};
}

TEST(Envelopes, SealAndOpenAtTheLimits) {
  // Covers empty, shortest and longest plaintext. The ciphertext is 16 bytes longer because of the
  // tag, so even an empty plaintext gives 16 bytes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}}) {
    std::string pt(n, 'p');
    auto ct = XC20PSeal(kKey, Seq(24, 1), pt, Ctx());
    ASSERT_TRUE(ct.ok()) << n;
    EXPECT_EQ(ct->size(), n + 16);
    auto back = XC20POpen(kKey, Seq(24, 1), *ct, Ctx());
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, pt);
  }
  // The ciphertext limits follow from the plaintext limits: less than a 16-byte tag is too short,
  // and 65536 + 16 = 65552 is the longest, so 65553 is refused. The last row shows that associated
  // data which has no canonical JSON form stops the sealing.
  struct Case {
    const char* name;
    Result<Bytes> got;
    std::string want;
  } cases[] = {
      {"plaintext 65537", XC20PSeal(kKey, Seq(24, 1), std::string(65537, 'p'), Ctx()),
       "bad_request plaintext exceeds 65536 bytes"},
      {"ciphertext 15", XC20POpen(kKey, Seq(24, 1), std::string(15, 'c'), Ctx()),
       "bad_request ciphertext length out of range"},
      {"ciphertext 65553", XC20POpen(kKey, Seq(24, 1), std::string(65553, 'c'), Ctx()),
       "bad_request ciphertext length out of range"},
      {"short key", XC20PSeal(Seq(31, 0), Seq(24, 1), "x", Ctx()), "bad_request AEAD key must be 32 bytes"},
      {"short nonce", XC20POpen(kKey, Seq(23, 1), std::string(16, 'c'), Ctx()), "bad_request nonce must be 24 bytes"},
      {"bad associated value", XC20PSeal(kKey, Seq(24, 1), "x", Object{{"A", 1}}),
       "bad_request cjson: object key must match [a-z0-9_]+"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.got), c.want) << c.name;
}

TEST(Envelopes, AnyChangeOfContextFailsToOpen) {
  auto env = SealEnvelope(kKey, "secret value", Ctx(), "e1");
  ASSERT_TRUE(env.ok());
  Value wire = Value::Of(*env);
  ASSERT_TRUE(OpenEnvelope(kKey, wire, Ctx(), "e1").ok());
  // Vault and epoch match here, so this value tests the purpose named in ctx on its own.
  Value other_ctx = Object{{"ctx", "zvv1/item"}, {"vault_id", kVid}, {"key_epoch", 1}};
  const Value wrong[] = {Ctx(2), Ctx(1, "AAECAwQFBgcICQoLDA0ODg"), other_ctx};
  for (const Value& aad : wrong) {
    // An empty expected kid turns off the kid comparison. The envelope carries "e1", and the
    // failure is still the authentication error, not a mismatch.
    auto r = OpenEnvelope(kKey, wire, aad, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Outcome(r), "decrypt_failed AEAD authentication failed");
  }
  EXPECT_EQ(Outcome(OpenEnvelope(Fill(32, 9), wire, Ctx(), "")), "decrypt_failed AEAD authentication failed");
  Envelope tampered = *env;
  std::string ct = *B64Decode(tampered.Ct);
  // Flipping one bit keeps the length valid, so the change is left for the tag to catch.
  ct[3] ^= 1;
  tampered.Ct = B64Encode(ct);
  EXPECT_EQ(Outcome(OpenEnvelope(kKey, Value::Of(tampered), Ctx(), "")), "decrypt_failed AEAD authentication failed");
  // Key and context are right here, and the kid alone is refused, with bad_request instead of
  // decrypt_failed.
  EXPECT_EQ(Outcome(OpenEnvelope(kKey, wire, Ctx(), "e2")), "bad_request envelope kid mismatch");
}

TEST(Envelopes, FreshNoncesAndTheirCheck) {
  auto a = SealEnvelope(kKey, "x", Ctx(), "e1");
  auto b = SealEnvelope(kKey, "x", Ctx(), "e1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->N, b->N);
  EXPECT_NE(a->Ct, b->Ct);
  EXPECT_TRUE(AssertUniqueNonces({}).ok());
  EXPECT_TRUE(AssertUniqueNonces({*a}).ok());
  EXPECT_TRUE(AssertUniqueNonces({*a, *b}).ok());
  // The repeated envelope isn't next to its twin, so comparing neighbours would not be enough to
  // find it.
  EXPECT_EQ(Outcome(AssertUniqueNonces({*a, *b, *a})), "bad_request duplicate nonce under the same key");
  auto fixed = SealEnvelopeWithNonce(kKey, "x", Ctx(), "e1", Seq(24, 7));
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->N, B64Encode(Seq(24, 7)));
  EXPECT_EQ(Outcome(SealEnvelope(kKey, "x", Ctx(), "e.1")), "bad_request envelope kid is invalid");
  // Sixteen bytes make 22 characters of unpadded base64url.
  EXPECT_EQ(RandomID().size(), 22u);
  EXPECT_NE(RandomID(), RandomID());
}

TEST(Envelopes, ParseRefusals) {
  Object good{{"v", 1}, {"alg", "xc20p"}, {"kid", "e1"}, {"n", B64Encode(Seq(24, 0))}, {"ct", B64Encode(Seq(16, 0))}};
  // Both helpers edit a copy of the good envelope, so each row differs from it in one field.
  auto with = [&](const std::string& k, Value v) {
    Object o = good;
    o[k] = std::move(v);
    return Value(o);
  };
  auto without = [&](const std::string& k) {
    Object o = good;
    o.erase(k);
    return Value(o);
  };
  // A missing v or alg is reported as unsupported, the same as a wrong one. A kid may have up to
  // 64 characters and no dot. A ct of 16 bytes passes, since it stands for an empty plaintext.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Value(good), "ok"},
      {with("v", 2), "unsupported_version envelope: unsupported version"},
      {without("v"), "unsupported_version envelope: unsupported version"},
      {with("alg", "aes"), "unsupported_version envelope: unsupported alg"},
      {without("alg"), "unsupported_version envelope: unsupported alg"},
      {with("extra", 1), "bad_request envelope has an unknown field"},
      {without("kid"), "bad_request envelope.kid is required"},
      {with("kid", std::string(65, 'k')), "bad_request envelope.kid is invalid"},
      {with("kid", std::string(64, 'k')), "ok"},
      {with("kid", "e.1"), "bad_request envelope.kid is invalid"},
      {with("n", B64Encode(Seq(23, 0))), "bad_request envelope.n must be 24 bytes"},
      {with("ct", 5), "bad_request envelope.ct must be base64url"},
      {Value("x"), "bad_request envelope must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ParseEnvelope(c.in)), c.want) << *CJSON(c.in);
  // A single character can't be base64url, so the error comes from the decoder and doesn't carry
  // the name passed in.
  auto under = ParseEnvelopeAs(with("n", "a"), "record.env");
  EXPECT_EQ(Outcome(under), "bad_request invalid base64url length");
}

TEST(Envelopes, EpochTags) {
  EXPECT_EQ(*EpochTag(1), "e1");
  // This is 2^53 - 1, the largest integer in the range JSON numbers held as doubles represent
  // exactly. One more is refused both when making and when reading a tag.
  EXPECT_EQ(*EpochTag(9007199254740991), "e9007199254740991");
  EXPECT_EQ(Outcome(EpochTag(0)), "bad_request key_epoch must be a positive integer");
  EXPECT_EQ(Outcome(EpochTag(9007199254740992)), "bad_request key_epoch must be a positive integer");
  EXPECT_EQ(*ParseEpochTag("e9007199254740991"), 9007199254740991);
  EXPECT_EQ(*ParseEpochTag("e12"), 12);
  // Leading zeros and trailing characters are refused, so an epoch has one tag: "e1" is valid and
  // "e01" is not.
  for (std::string bad : {"e0", "e01", "E1", "e9007199254740992", "e", "e1x", "e99999999999999999", ""})
    EXPECT_EQ(Outcome(ParseEpochTag(bad)), "bad_request envelope kid is not an epoch tag") << bad;
}

TEST(KeyDerivation, EpochKeyChecks) {
  EXPECT_EQ(Outcome(DeriveEpochKey(kKey, kVid, 0, kLabelAuditKey)),
            "bad_request key_epoch must be an integer in [1, 9007199254740991]");
  EXPECT_EQ(Outcome(DeriveEpochKey(kKey, B64Encode(Seq(15, 0)), 1, kLabelAuditKey)),
            "bad_request vault_id must be 16 bytes");
  EXPECT_EQ(Outcome(DeriveEpochKey(Seq(31, 0), kVid, 1, kLabelAuditKey)), "bad_request vault key must be 32 bytes");
  // Each label gives its own key from the same inputs.
  auto a = DeriveEpochKey(kKey, kVid, 3, kLabelAuditKey);
  auto s = DeriveEpochKey(kKey, kVid, 3, kLabelSealKey);
  ASSERT_TRUE(a.ok() && s.ok());
  // Separate labels keep a key made for one use from turning up in another, even with the same
  // vault key, vault id and epoch.
  EXPECT_NE(*a, *s);
  EXPECT_EQ(kLabelItemKey.size(), 14u);
  EXPECT_EQ(kLabelWrap.size(), 16u);
}

}  // namespace
}  // namespace zv::zvv1
