/*
 * Checks the keys of one device, the wrapping of a vault key to that device, and the derivation of
 * keys from a password. Fixed secrets make device records repeatable, so results can be compared
 * exactly, while fresh keys and wraps are only required to differ. The Wraps fixture builds one
 * device and one wrap in SetUp, and its tests then open that wrap, or edited copies of it, with
 * right and wrong inputs. Refusals are compared as whole strings of error code and message, so
 * rewording an error in the library breaks these tests.
 */
#include "secrets/zvv1/devicekeys.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;
using testutil::Seq;

// A vault id is 16 bytes, which take 22 characters in unpadded base64url.
const std::string kVid = "AAECAwQFBgcICQoLDA0ODw";

TEST(DeviceKeys, GivenSecretsAreDeterministic) {
  auto a = testonly::CreateDeviceKeys("alice", "owner", "human", Fill(32, 1), Fill(32, 2));
  auto b = testonly::CreateDeviceKeys("alice", "owner", "human", Fill(32, 1), Fill(32, 2));
  ASSERT_TRUE(a.ok() && b.ok());
  // Comparing the canonical JSON covers the whole record at once, so a field that varied between
  // two calls with the same secrets would show here.
  EXPECT_EQ(*CJSON(Value::Of(a->Record)), *CJSON(Value::Of(b->Record)));
  // The device id is computed from the decoded signing public key, not from its text, so a device
  // with a new signing key also gets a new id.
  EXPECT_EQ(a->Record.DeviceID, Kid(*B64Decode(a->Record.SignPub)));
  // The last argument is the X25519 secret: its public half is what the record publishes as KxPub.
  EXPECT_EQ(a->Record.KxPub, B64Encode(*KxPublicKey(Fill(32, 2))));
  auto fresh1 = CreateDeviceKeys("alice", "owner", "human");
  auto fresh2 = CreateDeviceKeys("alice", "owner", "human");
  ASSERT_TRUE(fresh1.ok() && fresh2.ok());
  EXPECT_NE(fresh1->Record.DeviceID, fresh2->Record.DeviceID);
  EXPECT_EQ(Outcome(CreateDeviceKeys("alice", "admin", "human")), "bad_request device.role has an unsupported value");
  EXPECT_EQ(Outcome(CreateDeviceKeys("", "owner", "human")), "bad_request device.account must be a string of length 1..256");
  EXPECT_EQ(Outcome(testonly::CreateDeviceKeys("a", "owner", "human", Fill(32, 1), Fill(31, 2))),
            "bad_request secret key must be 32 bytes");
}

// Holds one device and one wrap addressed to it. GoogleTest builds a new fixture object for each
// test and runs SetUp before its body.
class Wraps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = testonly::CreateDeviceKeys("alice", "owner", "human", Fill(32, 3), Fill(32, 4));
    ASSERT_TRUE(k.ok());
    dev = *k;
    // Epoch 2 is chosen freely, but the later test relies on 3 being a valid epoch that differs
    // from it. The public key is passed as raw bytes, so the record's base64url text has to be
    // decoded first.
    auto w = WrapToDevice(Fill(32, 0x42), kVid, 2, dev.Record.DeviceID, *B64Decode(dev.Record.KxPub));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    wrap = *w;
  }
  // Returns the wrap as a JSON object with one field replaced, or added if the key is new. It
  // edits a copy, so the fixture's wrap stays valid for the next case.
  Value With(const std::string& key, Value v) const {
    Object o = Resolve(Value::Of(wrap)).as_object();
    o[key] = std::move(v);
    return o;
  }
  DeviceKeys dev;
  X25519Wrap wrap;
};

TEST_F(Wraps, OpenOnlyForTheirVaultDeviceAndEpoch) {
  auto key = UnwrapFromDevice(Value::Of(wrap), kVid, dev.Record.DeviceID, dev.KxSecret);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, Fill(32, 0x42));
  const std::string failed = "decrypt_failed AEAD authentication failed";
  // This id differs from kVid in its last character and still has the right length, so it passes
  // the form checks and fails at authentication. That shows the vault id is bound into the wrap.
  EXPECT_EQ(Outcome(UnwrapFromDevice(Value::Of(wrap), "AAEIDfBDIsfGGBdQSA2FBj", dev.Record.DeviceID, dev.KxSecret)),
            failed);
  // Epoch 3 is well formed too, so an edited epoch is caught by the same authentication and not by
  // a range check.
  EXPECT_EQ(Outcome(UnwrapFromDevice(With("key_epoch", 3), kVid, dev.Record.DeviceID, dev.KxSecret)), failed);
  // Another device is refused before any key agreement, whatever its secret.
  EXPECT_EQ(Outcome(UnwrapFromDevice(Value::Of(wrap), kVid, "AAAAAAAAAAAAAAAAAAAAAA", "")),
            "forbidden wrap is addressed to a different device");
  // The right id with a wrong secret fails at the open.
  EXPECT_EQ(Outcome(UnwrapFromDevice(Value::Of(wrap), kVid, dev.Record.DeviceID, Fill(32, 5))), failed);
  // A secret of the wrong length is reported as bad input, unlike a well-formed wrong secret,
  // which gives decrypt_failed.
  EXPECT_EQ(Outcome(UnwrapFromDevice(Value::Of(wrap), kVid, dev.Record.DeviceID, "short")),
            "bad_request secret key must be 32 bytes");
  // Fresh wraps of one key differ in ephemeral key and nonce.
  auto again = WrapToDevice(Fill(32, 0x42), kVid, 2, dev.Record.DeviceID, *B64Decode(dev.Record.KxPub));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->Epk, wrap.Epk);
  EXPECT_NE(again->N, wrap.N);
}

TEST_F(Wraps, ParseAndKeyAgreementRefusals) {
  // Each row spoils one field of a good wrap. A wrapped key is 32 bytes plus a 16-byte tag, so ct
  // must be 48 bytes and 47 is one short. The last two rows have a well-formed 32-byte epk and get
  // as far as the key agreement before they are refused.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {With("alg", "x25519-xc20p-seal"), "unsupported_version wrap: unsupported alg"},
      {With("v", 2), "unsupported_version wrap: unsupported version"},
      {With("ct", B64Encode(Seq(47, 0))), "bad_request wrap.ct must be 48 bytes"},
      {With("epk", B64Encode(Seq(31, 0))), "bad_request wrap.epk must be 32 bytes"},
      {With("key_epoch", 0), "bad_request wrap.key_epoch must be an integer in [1, 9007199254740991]"},
      {With("x", 1), "bad_request wrap has an unknown field"},
      {With("epk", B64Encode(Fill(32, 0))), "bad_request X25519 produced an all-zero shared secret"},
      // u = 1 is of small order too.
      {With("epk", B64Encode(std::string("\1", 1) + Fill(31, 0))),
       "bad_request X25519 produced an all-zero shared secret"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(UnwrapFromDevice(c.in, kVid, dev.Record.DeviceID, dev.KxSecret)), c.want);
  auto pub = *B64Decode(dev.Record.KxPub);
  EXPECT_EQ(Outcome(WrapToDevice(Fill(31, 1), kVid, 1, dev.Record.DeviceID, pub)), "bad_request vault key must be 32 bytes");
  // One character can't encode a whole byte, so this fails in the decoder. The next line's "AAAA"
  // decodes to 3 bytes and fails the length check instead.
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), kVid, 1, "a", pub)), "bad_request invalid base64url length");
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), kVid, 1, "AAAA", pub)), "bad_request recipient.device_id must be 16 bytes");
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), kVid, 0, dev.Record.DeviceID, pub)),
            "bad_request key_epoch must be an integer in [1, 9007199254740991]");
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), "AAAA", 1, dev.Record.DeviceID, pub)), "bad_request vault_id must be 16 bytes");
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), kVid, 1, dev.Record.DeviceID, "short")), "bad_request kx_pub must be 32 bytes");
  // The public key has the right length, so the refusal comes from the result of the key
  // agreement.
  EXPECT_EQ(Outcome(WrapToDevice(Fill(32, 1), kVid, 1, dev.Record.DeviceID, Fill(32, 0))),
            "bad_request X25519 produced an all-zero shared secret");
  EXPECT_EQ(Outcome(X25519Shared("a", "b")), "bad_request X25519 keys must be 32 bytes");
}

TEST(PasswordKeys, Bounds) {
  std::string salt = Seq(16, 0x30);
  // Each row puts one parameter a single step outside its range and keeps the others at their
  // lower limit, so the message can only come from that parameter.
  struct Case {
    int64_t t, m, p;
    std::string want;
  } cases[] = {
      {1, 19456, 1, "bad_request argon2 t must be an integer in [2, 10]"},
      {11, 19456, 1, "bad_request argon2 t must be an integer in [2, 10]"},
      {2, 19455, 1, "bad_request argon2 m must be an integer in [19456, 1048576]"},
      {2, 1048577, 1, "bad_request argon2 m must be an integer in [19456, 1048576]"},
      {2, 19456, 0, "bad_request argon2 p must be an integer in [1, 16]"},
      {2, 19456, 17, "bad_request argon2 p must be an integer in [1, 16]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DerivePasswordKEK("pw", salt, c.t, c.m, c.p)), c.want);
  EXPECT_EQ(Outcome(DerivePasswordKEK("", salt, 2, 19456, 1)), "bad_request password must be a non-empty UTF-8 string");
  // The byte 0xFF never occurs in valid UTF-8, and it gets the same message as an empty password.
  EXPECT_EQ(Outcome(DerivePasswordKEK("\xff", salt, 2, 19456, 1)),
            "bad_request password must be a non-empty UTF-8 string");
  EXPECT_EQ(Outcome(DerivePasswordKEK("pw", Seq(15, 0), 2, 19456, 1)), "bad_request salt must be 16 bytes");
}

TEST(PasswordKeys, NormalisationAndUpgrade) {
  std::string salt = Seq(16, 0x30);
  auto pre = DerivePasswordKEK("caf\xc3\xa9", salt, 2, 19456, 1);   // precomposed é
  auto dec = DerivePasswordKEK("cafe\xcc\x81", salt, 2, 19456, 1);  // e + combining acute
  auto other = DerivePasswordKEK("cafe", salt, 2, 19456, 1);
  ASSERT_TRUE(pre.ok() && dec.ok() && other.ok());
  // Both spellings of the accented letter must give one key, or a password typed on another system
  // might not unlock. The unaccented word must still give a different key, so the accent isn't
  // simply dropped.
  EXPECT_EQ(*pre, *dec);
  EXPECT_NE(*pre, *other);
  // Falling short in either t or m is enough to ask for an upgrade: t 2 with m 65536 does, and so
  // does t 3 with m 19456. Values of 3 and 65536 together are enough.
  struct Case {
    ArgonParams a;
    bool upgrade;
  } cases[] = {{{2, 65536, 1}, true}, {{3, 19456, 1}, true}, {{3, 65536, 1}, false}, {{10, 1048576, 16}, false}};
  for (const auto& c : cases) EXPECT_EQ(ArgonNeedsUpgrade(c.a), c.upgrade) << c.a.T << " " << c.a.M;
  EXPECT_TRUE(ValidateArgonParams(kArgonDefault).ok());
  EXPECT_FALSE(ValidateArgonParams({0, 0, 0}).ok());
}

}  // namespace
}  // namespace zv::zvv1
