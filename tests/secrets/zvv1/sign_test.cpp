/*
 * Pins the Ed25519 signing and verifying rules of the library with fixed vectors and exact error
 * texts. One seed, its public key and one signature over {"a":1} under the context zvv1/checkpoint
 * form the good case, and many failing inputs are that case with a single change. The signed bytes
 * are the context, a newline and the canonical JSON without the sig member. The tests go from raw
 * verification to these bytes, then to a document that carries its own signature, and last to ids
 * derived from public keys.
 */
#include "secrets/zvv1/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Outcome;
using testutil::Unhex;

const std::string kT1Seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kT1Pub = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// Base64url without padding: 64 bytes are 512 bits, so 86 characters with the last four bits zero.
// It matches only the checkpoint context and {"a":1}; changing either in a test makes this
// constant fail.
const std::string kT1Sig = "M2rL_rLP3WFro--u-WkUV7BMJ1WrOtSyKJZ7C273-bwl2wcz3EmCFOHQsNCMcuxzZDkJl-skEiRNlpH9zHNFCw";

std::string Dec(const std::string& s) { return *B64Decode(s); }

// A signature whose equation holds under the identity key for any
// message: R = [S]B, since [k]A is the identity whatever k is.
std::string IdentityKeySignature() {
  // S is little-endian, so this is the number 5. The noclamp multiplication is needed because
  // clamping would clear the low three bits and set bit 254, and R would then no longer be [5]B
  // for the S that is returned.
  unsigned char s[32] = {5};
  unsigned char r[32];
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r, s), 0);
  return std::string(reinterpret_cast<char*>(r), 32) + std::string(reinterpret_cast<char*>(s), 32);
}

TEST(StrictVerification, Table) {
  const std::string small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  for (const std::string& k : small_order) {
    // The classification is tested on its own because refusal alone proves less: for a key other
    // than the identity, the equation with this signature holds only when [k]A happens to vanish,
    // so the next check could pass without the small-order rule.
    EXPECT_TRUE(IsSmallOrderEncoding(Unhex(k))) << k;
    EXPECT_FALSE(VerifyEd25519Strict(Unhex(k), "m", IdentityKeySignature())) << k;
  }
  // The identity signature above really satisfies the equation: OpenSSL
  // alone would take it, so only the small-order refusal stops it.
  std::string idsig = IdentityKeySignature();
  EXPECT_FALSE(VerifyEd25519Strict(Unhex(small_order[0]), "any message", idsig));

  // The signature stays as text because padding and stray trailing bits are among the cases, while
  // the key is raw bytes. A signature that satisfies only the equation multiplied by the cofactor
  // 8 must be refused. The S + L row demands a reduced S: adding the group order leaves [S]B
  // unchanged and would give a second signature for the same message.
  struct Case {
    const char* name;
    std::string ctx;
    Value doc;
    std::string sig;
    std::string pub;
    bool want;
  } cases[] = {
      {"valid", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig, Dec(kT1Pub), true},
      {"S + L", "zvv1/checkpoint", Object{{"a", 1}},
       "M2rL_rLP3WFro--u-WkUV7BMJ1WrOtSyKJZ7C273-bwSr_2P9qyUbLdtqHNrbMuIZDkJl-skEiRNlpH9zHNFGw", Dec(kT1Pub), false},
      {"identity R, equation holds", "zvv1/record", Object{},
       "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAZCWroVdsGZXPKm6YI5WmLtR9YcYF3IcHoMUTfWNLfAQ",
       Dec("RjuRs2dQQ7nIDXDMVorON597GRClsBu7qfvhMjBQRI0"), true},
      {"identity R in a non-canonical encoding (y = p + 1)", "zvv1/record", Object{},
       B64Encode(Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f") +
                 Dec("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAZCWroVdsGZXPKm6YI5WmLtR9YcYF3IcHoMUTfWNLfAQ").substr(32)),
       Dec("RjuRs2dQQ7nIDXDMVorON597GRClsBu7qfvhMjBQRI0"), false},
      {"mixed-order key, k = 0 mod 8", "zvv1/record", Object{{"n", 4}},
       "dXDpcArCePChElWZxBpb_2FulmAs41Vw1AllvY1kVJd9lu_gasIHsGBrCu7O10pYZpzVeOZB9zpIStFyfs4ODA",
       Dec("628ois3wctpLU2z3Fk60NxOlaKZKswWL1HCGM44OEug"), true},
      {"mixed-order key, cofactored equation only", "zvv1/record", Object{{"n", 0}},
       "-TAvyzopN8_0lQ5MYnI0DhcbCmXtaA2PynIIerTaB43y57hWbjeoNgI7PTIWzEbKK8pXFQUCFT7E3GuVYi97Cw",
       Dec("628ois3wctpLU2z3Fk60NxOlaKZKswWL1HCGM44OEug"), false},
      {"key with y = p", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig,
       Unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"key with y = p + 1", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig,
       Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"identity with the sign bit", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig,
       Unhex("0100000000000000000000000000000000000000000000000000000000000080"), false},
      {"order 2 with the sign bit", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig,
       Unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
      {"31-byte key", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig, Dec(kT1Pub).substr(0, 31), false},
      {"signature text with padding", "zvv1/checkpoint", Object{{"a", 1}}, kT1Sig + "==", Dec(kT1Pub), false},
      {"signature text with non-zero trailing bits", "zvv1/checkpoint", Object{{"a", 1}},
       kT1Sig.substr(0, 85) + "D", Dec(kT1Pub), false},
      {"63-byte signature", "zvv1/checkpoint", Object{{"a", 1}}, B64Encode(Dec(kT1Sig).substr(0, 63)), Dec(kT1Pub),
       false},
      {"65-byte signature", "zvv1/checkpoint", Object{{"a", 1}}, B64Encode(Dec(kT1Sig) + "x"), Dec(kT1Pub), false},
      {"another document", "zvv1/checkpoint", Object{{"a", 2}}, kT1Sig, Dec(kT1Pub), false},
      {"not an object", "zvv1/checkpoint", Value("a"), kT1Sig, Dec(kT1Pub), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyDetached(c.ctx, c.doc, c.sig, c.pub), c.want) << c.name;
}

// Leaving sig out lets the same function serve signer and verifier: the document gives the same
// bytes before and after its signature is added.
TEST(Signing, SigningInputLeavesSigOut) {
  auto in = SigningInput(kCtxCheckpoint, Object{{"sig", "x"}, {"a", 1}});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(*in, "zvv1/checkpoint\n{\"a\":1}");
  EXPECT_EQ(*SigningInput(kCtxCheckpoint, Object{{"a", 1}}), *in);
  EXPECT_EQ(Outcome(SigningInput("", Object{})), "bad_request invalid signing context");
  // A newline ends the context in the signed bytes, so a context holding one could shift the
  // border between context and document.
  EXPECT_EQ(Outcome(SigningInput("a\nb", Object{})), "bad_request invalid signing context");
  EXPECT_EQ(Outcome(SigningInput("c", Value("x"))), "bad_request signed value must be an object");
  EXPECT_EQ(Outcome(SigningInput("c", Object{{"A", 1}})), "bad_request cjson: object key must match [a-z0-9_]+");
  EXPECT_EQ(Outcome(SignDetached("c", Object{}, "short")), "bad_request secret key must be 32 bytes");
}

TEST(Signing, VerifyObjectReadsItsOwnSig) {
  Object doc{{"a", 1}, {"sig", kT1Sig}};
  EXPECT_TRUE(VerifyObject(kCtxCheckpoint, doc, kT1Pub).ok());
  // A non-string sig, a missing sig, a padded key and a non-object value all give this one text,
  // so the caller cannot tell the causes apart.
  const std::string fail = "invalid_signature zvv1/checkpoint: signature verification failed";
  EXPECT_EQ(Outcome(VerifyObject(kCtxCheckpoint, Object{{"a", 1}, {"sig", 5}}, kT1Pub)), fail);
  EXPECT_EQ(Outcome(VerifyObject(kCtxCheckpoint, Object{{"a", 1}}, kT1Pub)), fail);
  EXPECT_EQ(Outcome(VerifyObject(kCtxCheckpoint, doc, kT1Pub + "=")), fail);
  EXPECT_EQ(Outcome(VerifyObject(kCtxCheckpoint, Value(3), kT1Pub)), fail);
  // The same document and key fail under another context, which keeps a checkpoint signature from
  // counting as a record signature.
  EXPECT_EQ(Outcome(VerifyObject(kCtxRecord, doc, kT1Pub)), "invalid_signature zvv1/record: signature verification failed");
}

TEST(Signing, KeysAndIds) {
  auto pub = SignPublicKey(kT1Seed);
  ASSERT_TRUE(pub.ok());
  // 22 characters are 16 bytes in unpadded base64url, the form that ValidateID accepts below.
  EXPECT_EQ(Kid(*pub).size(), 22u);
  EXPECT_EQ(*DeviceIDFromSignPubB64(kT1Pub), Kid(*pub));
  EXPECT_EQ(Outcome(DeviceIDFromSignPubB64(B64Encode(std::string(31, 'a')))), "bad_request sign_pub must be 32 bytes");
  EXPECT_EQ(Outcome(DeviceIDFromSignPubB64("a=")), "bad_request invalid base64url character");
  EXPECT_EQ(Outcome(SignPublicKey("x")), "bad_request secret key must be 32 bytes");
  EXPECT_EQ(Outcome(KxPublicKey("x")), "bad_request secret key must be 32 bytes");
  EXPECT_TRUE(ValidateID(Kid(*pub)).ok());
}

}  // namespace
}  // namespace zv::zvv1
