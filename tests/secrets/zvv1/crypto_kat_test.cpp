// Known answers of the library's primitives. Each pinned value is also
// computed independently at test time by xcheck.py (python3-cryptography,
// hashlib and the argon2 program), so a wrong pin or a wrong library
// result both show.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "secrets/zvv1/changelog.h"
#include "support/testenv.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/itemstate.h"
#include "secrets/zvv1/recoverykey.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/input.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Hex;
using testutil::Seq;
using testutil::Unhex;

// The independent answers, computed once per test binary.
const std::map<std::string, std::string>& Oracle() {
  // The lambda runs on the first call to Oracle, and later calls return the same map. A failed
  // script is therefore not retried: each test that asks for an answer sees the same failure.
  static const std::map<std::string, std::string> answers = [] {
    std::map<std::string, std::string> m;
    // Standard error is merged into the output so that a failing script's own message ends up
    // under "error" and can be shown by the tests.
    std::string cmd = "python3 " + zv::testing::SourceDir() + "/tests/secrets/zvv1/xcheck.py 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // Without a process the map stays empty and has no "error" entry, so tests then fail on the
    // missing name instead.
    if (!p) return m;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    // The exit status is known only after the output has been read to its end and the pipe closed.
    // Any nonzero status discards the answers and keeps the whole output as the error text.
    int rc = pclose(p);
    if (rc != 0) {
      m["error"] = all;
      return m;
    }
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      // Lets a last line without a newline count as well.
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      // Splits at the first space only, so a value may contain spaces itself. The line "sas_code
      // 259228" becomes the entry sas_code with the value 259228, and a line without a space is
      // skipped.
      size_t sp = line.find(' ');
      if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
      pos = end + 1;
    }
    return m;
  }();
  return answers;
}

// The pinned value, after checking that the independent computation agrees.
std::string Pinned(const std::string& name, const std::string& value) {
  // Uses EXPECT throughout, since the fatal ASSERT macros cannot be used in a function that
  // returns a value. The pin is returned even when the script failed or disagrees, so the caller's
  // comparison with the library still runs and the two kinds of failure show separately.
  const auto& o = Oracle();
  auto err = o.find("error");
  EXPECT_TRUE(err == o.end()) << "xcheck.py failed (scripts/setup-deps.sh installs python3-cryptography and argon2): "
                              << (err == o.end() ? "" : err->second);
  auto it = o.find(name);
  EXPECT_TRUE(it != o.end()) << name;
  if (it != o.end()) {
    EXPECT_EQ(it->second, value) << "independent answer for " << name;
  }
  return value;
}

// The same seed as case 1 of the Ed25519 test below, so the public key that
// KeyIdAndContextSignature expects in base64url is the one given there in hex.
const std::string kT1Seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kVid = "AAECAwQFBgcICQoLDA0ODw";  // bytes 00..0f

TEST(KnownAnswers, Ed25519RFC8032) {
  struct Case {
    int n;
    const char* seed;
    const char* msg;
    const char* pk;
    const char* sig;
  } cases[] = {
      {1, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {2, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {3, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  // The number n selects the script's answers, such as ed25519_sig_2. The library derives the
  // public key and verifies here; the signature itself comes from the pin, and signing with the
  // library is covered by the next test.
  for (const auto& c : cases) {
    auto pk = SignPublicKey(Unhex(c.seed));
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(Hex(*pk), Pinned("ed25519_pk_" + std::to_string(c.n), c.pk));
    std::string sig = Unhex(Pinned("ed25519_sig_" + std::to_string(c.n), c.sig));
    EXPECT_TRUE(VerifyEd25519Strict(*pk, Unhex(c.msg), sig));
    std::string flipped = sig;
    // Byte 5 lies in the first half of the 64-byte signature. One changed bit there, or one extra
    // message byte below, must be enough for refusal.
    flipped[5] ^= 1;
    EXPECT_FALSE(VerifyEd25519Strict(*pk, Unhex(c.msg), flipped));
    EXPECT_FALSE(VerifyEd25519Strict(*pk, Unhex(c.msg) + "x", sig));
  }
}

TEST(KnownAnswers, KeyIdAndContextSignature) {
  auto pk = SignPublicKey(kT1Seed);
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(B64Encode(*pk), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(Kid(*pk), Pinned("kid_t1", "m_ABKT-zX4gozft707TdHw"));
  // Ed25519 signatures are deterministic, so the output can be pinned without fixing any random
  // input.
  auto sig = SignDetached(kCtxCheckpoint, Object{{"a", 1}}, kT1Seed);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, Pinned("ctx_sig", "M2rL_rLP3WFro--u-WkUV7BMJ1WrOtSyKJZ7C273-bwl2wcz3EmCFOHQsNCMcuxzZDkJl-skEiRNlpH9zHNFCw"));
  // The sig member never takes part in what is signed.
  EXPECT_TRUE(VerifyDetached(kCtxCheckpoint, Object{{"a", 1}, {"sig", "anything"}}, *sig, *pk));
  // The same object, signature and key fail under another context, so a signature made for one
  // purpose cannot serve for a different one.
  EXPECT_FALSE(VerifyDetached(kCtxRecord, Object{{"a", 1}}, *sig, *pk));
}

// The arguments are key material, salt, info and output length. At 42 bytes the output exceeds one
// 32-byte SHA-256 block, so the second expansion round is covered too, and the second call leaves
// both salt and info empty.
TEST(KnownAnswers, HKDF) {
  std::string ikm = Fill(22, 0x0b);
  auto t1 = HkdfN(ikm, Seq(13, 0), Seq(10, 0xf0), 42);
  auto t3 = HkdfN(ikm, "", "", 42);
  ASSERT_TRUE(t1.ok() && t3.ok());
  EXPECT_EQ(Hex(*t1), Pinned("hkdf_rfc5869_1",
                             "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  EXPECT_EQ(Hex(*t3), Pinned("hkdf_rfc5869_3",
                             "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  auto audit = DeriveEpochKey(Fill(32, 0x42), kVid, 1, kLabelAuditKey);
  auto index = NameIndexKey(Fill(32, 0x01), kVid, 1);
  ASSERT_TRUE(audit.ok() && index.ok());
  EXPECT_EQ(B64Encode(*audit), Pinned("audit_key", "ELDki1Pw4Gv0mdWHRZA2AYDAvv9Vzy9gY6MnsQGgnoY"));
  EXPECT_EQ(B64Encode(*index), Pinned("name_index_key", "bLn4GK6QVB5vE_rTMCich9tKmd1cZZoq4hwA2YQzdx4"));
  // Only the epoch differs from the audit key above, which shows that it takes part in the
  // derivation.
  auto other_epoch = DeriveEpochKey(Fill(32, 0x42), kVid, 2, kLabelAuditKey);
  ASSERT_TRUE(other_epoch.ok());
  EXPECT_NE(*other_epoch, *audit);
}

TEST(KnownAnswers, X25519RFC7748) {
  std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto apub = KxPublicKey(alice);
  auto bpub = KxPublicKey(bob);
  ASSERT_TRUE(apub.ok() && bpub.ok());
  EXPECT_EQ(Hex(*apub), Pinned("x25519_alice_pub", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Hex(*bpub), Pinned("x25519_bob_pub", "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  auto ab = X25519Shared(alice, *bpub);
  auto ba = X25519Shared(bob, *apub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(Hex(*ab), Pinned("x25519_shared", "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(*ab, *ba);
  // RFC 7748 section 5.2, first scalar-multiplication vector.
  auto one = X25519Shared(Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                          Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(one.ok());
  // Compared with the literal alone; the script is not asked for this vector.
  EXPECT_EQ(Hex(*one), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(KnownAnswers, XChaCha20Poly1305Seal) {
  EXPECT_EQ(Pinned("hchacha20", "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
  std::string iid = "EBESExQVFhcYGRobHB0eHw";
  Value aad = Object{{"ctx", "zvv1/item"}, {"vault_id", kVid},   {"item_id", iid},       {"key_epoch", 1},
                     {"author", kVid},     {"tombstone", false}, {"base_revision", 0}};
  std::string pt = R"({"meta":{},"name":"API_KEY","sensitivity":"normal","value":"s3cr3t"})";
  // Key and nonce are fixed, so the result is repeatable. The 68 bytes of text plus the 16-byte
  // Poly1305 tag make 84 bytes, or 112 base64url characters.
  auto ct = XC20PSeal(Seq(32, 0), Seq(24, 0x40), pt, aad);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(B64Encode(*ct), Pinned("xc20p_seal",
                                   "rxtoFaSBWyz0iaucwf0I97CAj4VDEAzRL2jfaSt3Rv5lkHYHI_vwad2I1iJlqLeQ90lRyhnk2OnT3jLWYIEvJm"
                                   "lf2g_RTbdFIeId6LIDSm7xwEOL"));
  // Opening needs the same key, nonce and associated data that were used for sealing.
  auto back = XC20POpen(Seq(32, 0), Seq(24, 0x40), *ct, aad);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, pt);
}

TEST(KnownAnswers, DeviceWrapAndBack) {
  std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto bpub = KxPublicKey(bob);
  ASSERT_TRUE(bpub.ok());
  std::string rcpt = "EREREREREREREREREREREQ";
  // The ephemeral private key and the nonce are passed in, which makes the wrap reproducible. The
  // epk member below is therefore the public key of alice, and ct holds 48 bytes: the 32-byte key
  // and its 16-byte tag.
  auto wrap = testonly::WrapToDevice(Fill(32, 0x42), kVid, 1, rcpt, *bpub, alice, Seq(24, 0));
  ASSERT_TRUE(wrap.ok()) << wrap.error().Message();
  auto enc = CJSON(Value::Of(*wrap));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, Pinned("wrap",
                         R"({"alg":"x25519-xc20p","ct":"tjOu3muhaGdWt294EUgz-w6ezBdb6YJY4ykIVssR-MDAqYD6C-qNUyleb_bFKqvP",)"
                         R"("epk":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo","key_epoch":1,)"
                         R"("n":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX","rcpt":"EREREREREREREREREREREQ","v":1})"));
  // The wrap has no member for the vault, so the caller has to supply the vault id again, along
  // with the recipient id and the recipient's private key.
  auto key = UnwrapFromDevice(Value::Of(*wrap), kVid, rcpt, bob);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(Hex(*key), Pinned("unwrap", Hex(Fill(32, 0x42))));
  auto digest = WrapsDigest({*wrap});
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, Pinned("wraps_digest_one", "19Kr6gujMoB7oeBi1U7jeC9Htojz1YevtsuB87fhHCw"));
}

TEST(KnownAnswers, Argon2id) {
  // RFC 9106 section 5.3: secret and associated data, four lanes.
  auto rfc = testonly::Argon2id(Fill(32, 1), Fill(16, 2), Fill(8, 3), Fill(12, 4), 3, 32, 4, 32);
  ASSERT_TRUE(rfc.ok());
  // Exercises the secret and associated data inputs, which DerivePasswordKEK does not take as
  // arguments.
  EXPECT_EQ(Hex(*rfc), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  std::string salt = "0123456789:;<=>?";
  // The two calls use 2 passes over 19456 KiB and differ only in the number of lanes. The results
  // differ, so the lane count has to be known to derive the same key again.
  auto p1 = DerivePasswordKEK("correct horse", salt, 2, 19456, 1);
  auto p4 = DerivePasswordKEK("correct horse", salt, 2, 19456, 4);
  ASSERT_TRUE(p1.ok() && p4.ok());
  EXPECT_EQ(Hex(*p1), Pinned("argon2id_p1", "3db967dccdc621c42cd06adf7153016547bb1ec1e1c36a942c62e6e05ed49547"));
  EXPECT_EQ(Hex(*p4), Pinned("argon2id_p4", "615131779e156201f88ad8f17b0d47da7acef50806cd60ee29f99ffb7e97eca7"));
}

TEST(KnownAnswers, ShortAuthenticationStringAndEmptyWrapSet) {
  // The device id and sign_pub are the key id and public key of kT1Seed, and kx_pub is the public
  // key of alice from the X25519 test.
  Value joiner = Object{{"account", "alice"},
                        {"device_id", "m_ABKT-zX4gozft707TdHw"},
                        {"kind", "human"},
                        {"kx_pub", "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo"},
                        {"role", "owner"},
                        {"sign_pub", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  std::string ni = B64Encode(Fill(16, 0xaa)), nj = B64Encode(Fill(16, 0xbb));
  // The code and the digest take the same five inputs, and both are pinned.
  auto code = SASCode(kVid, kVid, joiner, ni, nj);
  auto digest = SASDigest(kVid, kVid, joiner, ni, nj);
  ASSERT_TRUE(code.ok() && digest.ok()) << code.error().Message();
  EXPECT_EQ(*code, Pinned("sas_code", "259228"));
  EXPECT_EQ(*digest, Pinned("sas_digest", "KCEe3JvMVpeLKWFRtcCkH02Ka1f_gSvJ1YK0abXmO3c"));
  // An empty set of wraps is valid input with a digest of its own, not an error.
  auto empty = WrapsDigest({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Pinned("wraps_digest_empty", "13KXsHykiPQvGxmEx8ob54N83dJwArMUwfOlbOieOcs"));
}

TEST(KnownAnswers, ItemKeysNameTagsHeadsAndDigests) {
  std::string iid = "EBESExQVFhcYGRobHB0eHw";
  auto item = DeriveItemKey(Fill(32, 1), kVid, iid, 1);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(B64Encode(*item), Pinned("item_key", "iL7QoiB-UU1YgdgQjrjRbus5LNGjsUI4wh9QV__-esw"));
  auto index = NameIndexKey(Fill(32, 1), kVid, 1);
  ASSERT_TRUE(index.ok());
  // The first name uses the composed character (c3 a9), the second a plain "e" followed by a
  // combining accent (cc 81). Both pins are the same tag, so the two spellings of a name lead to
  // the same index entry.
  EXPECT_EQ(*NameTag(*index, "\xc3\xa9t\xc3\xa9"), Pinned("name_tag_nfc", "_0I-Pr4gFqS8FB_1nmb8wg"));
  EXPECT_EQ(*NameTag(*index, "e\xcc\x81te\xcc\x81"), Pinned("name_tag_nfd", "_0I-Pr4gFqS8FB_1nmb8wg"));
  // Serves as a pinned value here and then as the digest fed into the log heads and the rows
  // below.
  std::string empty = *ComputeStateDigest({});
  EXPECT_EQ(empty, Pinned("state_digest_empty", "T1PNoYwrqgwDVLtfmj7L5e0Sq02OEbqHPC8RFhICuUU"));
  EXPECT_EQ(*NextLogHead("", 1, "", empty), Pinned("log_head_1", "bwUGQ1Tu4uHW75sj6g9WHUpGVae64237knB7lsitggc"));
  // Differs from the call above only in its third argument, and the pinned head differs with it.
  EXPECT_EQ(*NextLogHead("", 1, B64Encode(Fill(16, 0x22)), empty),
            Pinned("log_head_1_conflict", "KMwdMtKzf9cj5hR5I0WppQth-bT1OVkiG6dm8m0DYwo"));
  // The row with the larger id comes first, so the pin holds for input that is not sorted by id.
  std::vector<StateRow> rows{{B64Encode(Fill(16, 0xbb)), 2, empty}, {B64Encode(Fill(16, 0xaa)), 1, empty}};
  EXPECT_EQ(*ComputeStateDigest(rows), Pinned("state_digest_rows", "qTZEYAJEQultSh01q3vonPiinTeeYPy3Z6Z5qo56TGo"));
}

TEST(KnownAnswers, RecoveryKey) {
  auto text = EncodeRecoveryKey(Seq(32, 0));
  ASSERT_TRUE(text.ok());
  // Each character carries 5 bits: 32 bytes need 52 characters, written as 13 groups of four, with
  // four zero bits filling up the last one. The first 20 bits of 00 01 02 split into 0, 0, 0 and
  // 16, hence "000G".
  EXPECT_EQ(*text, Pinned("recovery_key_text", "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG"));
  // Takes the raw 32 bytes, not the grouped text.
  auto kek = DeriveRecoveryKEK(Seq(32, 0));
  ASSERT_TRUE(kek.ok());
  EXPECT_EQ(B64Encode(*kek), Pinned("recovery_kek", "PbfmtMVoGXMQ59KssMwqg0iwfkWWApQCp0OM9K2PLD4"));
}

// A value sealed by an independent implementation of the sealer's side
// (xcheck.py) opens for its request, and only for it.
TEST(KnownAnswers, AnInputSealedElsewhereOpensForItsOwnRequest) {
  const auto& o = Oracle();
  // Must be fatal, because at() throws for a missing name. The script's answer is the input of
  // this test, so there is no pin to fall back on.
  ASSERT_TRUE(o.count("input_seal")) << (o.count("error") ? o.at("error") : "no answer");
  // Parsing with CJSONParse also requires the script to have written the seal in canonical form.
  auto sealed = CJSONParse(o.at("input_seal"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  // These values and the key below must equal those the script sealed with; a change on one side
  // alone makes opening fail.
  InputSealContext ctx;
  ctx.RequestID = B64Encode(Fill(16, 1));
  ctx.VaultID = B64Encode(Fill(16, 2));
  ctx.DeviceID = B64Encode(Fill(16, 3));
  ctx.Account = "dev@example.com";
  ctx.Name = "STRIPE_KEY";
  ctx.Operation = "create";
  ctx.ExpiresAt = 1800000000000;
  auto opened = OpenInput(Fill(32, 0x11), *sealed, ctx);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Value_, "sk_live_\u00e9");
  EXPECT_EQ(opened->Sensitivity, "high");
  // Every bound member is part of the associated data.
  for (auto change : std::vector<std::function<void(InputSealContext&)>>{
           [](InputSealContext& c) { c.Operation = "replace"; },
           [](InputSealContext& c) { c.ExpiresAt += 1; },
           [](InputSealContext& c) { c.Purpose = "deploy"; },
           [](InputSealContext& c) { c.Name = "OTHER"; },
       }) {
    // Works on a fresh copy so that each change is tested by itself. Purpose is not set in ctx,
    // which shows that giving a value to an unset member is noticed as well.
    InputSealContext other = ctx;
    change(other);
    EXPECT_EQ(testutil::Outcome(OpenInput(Fill(32, 0x11), *sealed, other)), "decrypt_failed AEAD authentication failed");
  }
  // A wrong key gives the same outcome as a changed context, so the error does not tell the two
  // apart.
  EXPECT_EQ(testutil::Outcome(OpenInput(Fill(32, 0x12), *sealed, ctx)), "decrypt_failed AEAD authentication failed");
  InputSealContext another = ctx;
  // A different request id is reported as a mismatch with its own code, not as a failed
  // decryption, which is why it is checked apart from the list above.
  another.RequestID = B64Encode(Fill(16, 9));
  EXPECT_EQ(testutil::Outcome(OpenInput(Fill(32, 0x11), *sealed, another)),
            "bad_request input seal belongs to another request");
}

}  // namespace
}  // namespace zv::zvv1
