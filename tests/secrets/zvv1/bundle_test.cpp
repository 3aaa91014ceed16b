/*
 * Checks the recovery bundle, which carries a vault's epoch keys and recovery signing secret and
 * can be opened with either a password or a recovery key. Sealing first checks that the input
 * agrees with itself; opening parses the wire form, decrypts it and compares it with what the
 * caller already knows. The fixture holds one valid input, and most tests change a single thing in
 * it or in its sealed form to reach one refusal.
 */
#include "secrets/zvv1/bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/membership_fixture.h"
#include "secrets/zvv1/recoverykey.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

class Bundles : public ::testing::Test {
 protected:
  // The parts must agree: the checkpoint names epoch 2, so VaultKeys needs an entry for 2, and it
  // is signed by the owner whose public key is OwnerSignPub.
  void SetUp() override {
    Checkpoint c;
    c.VaultID = kVaultID;
    c.MembershipHead = B64Encode(std::string(32, 'm'));
    c.StateDigest = B64Encode(std::string(32, 's'));
    c.KeyEpoch = 2;
    c.Author = owner.Record.DeviceID;
    in.VaultID = kVaultID;
    in.BundleSeq = 3;
    in.VaultKeys = {{1, std::string(32, '\x11')}, {2, std::string(32, '\x22')}};
    in.OwnerSignPub = owner.Record.SignPub;
    in.RecoverySignSecret = recovery.seed;
    in.Checkpoint_ = *SignCheckpoint(owner.SignSeed, c);
    in.Password = "correct horse";
    in.RecoveryKey = std::string(32, '\x33');
    // The lowest cost settings that are accepted for t and m, which keeps the many key derivations
    // fast.
    in.T = 2;
    in.M = 19456;
    in.P = 1;
  }
  Value Sealed() {
    auto b = SealRecoveryBundle(in);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return b.ok() ? b->JSONValue() : Value();
  }
  // The default known sequence of 0 lets the fixture's bundle, number 3, pass the rollback check.
  Result<OpenedRecoveryBundle> Open(const Value& wire, std::string pw, std::optional<Bytes> rk, int64_t known = 0,
                                    std::string trusted = "") {
    return OpenRecoveryBundle(wire, kVaultID, pw, rk, known, trusted);
  }
  DeviceKeys owner = MakeDevice(1, "alice");
  RecoveryKey recovery = MakeRecoveryKey(1);
  RecoveryBundleInput in;
};

TEST_F(Bundles, OpenByPasswordAndByRecoveryKey) {
  Value wire = Sealed();
  auto by_pw = Open(wire, "correct horse", std::nullopt);
  auto by_rk = Open(wire, "", in.RecoveryKey);
  ASSERT_TRUE(by_pw.ok()) << by_pw.error().Message();
  ASSERT_TRUE(by_rk.ok()) << by_rk.error().Message();
  for (const auto* o : {&*by_pw, &*by_rk}) {
    EXPECT_EQ(o->BundleSeq, 3);
    EXPECT_EQ(o->VaultKeys, in.VaultKeys);
    EXPECT_EQ(o->OwnerSignPub, owner.Record.SignPub);
    EXPECT_EQ(o->RecoverySignSecret, recovery.seed);
    EXPECT_EQ(o->RecoverySignPub, recovery.pub);
    // Compares the canonical JSON of both checkpoints, so the fields need not be listed one by
    // one.
    EXPECT_EQ(*CJSON(Value::Of(o->Checkpoint_)), *CJSON(Value::Of(in.Checkpoint_)));
  }
  // Minimum parameters are weak when opened by password only.
  EXPECT_TRUE(by_pw->WeakParams);
  EXPECT_FALSE(by_rk->WeakParams);
  // The recovery key as the user typed it reads back to the same bytes.
  auto typed = DecodeRecoveryKey(*EncodeRecoveryKey(in.RecoveryKey));
  ASSERT_TRUE(typed.ok());
  EXPECT_TRUE(Open(wire, "", *typed).ok());
  EXPECT_EQ(Outcome(Open(wire, "wrong horse", std::nullopt)), "decrypt_failed AEAD authentication failed");
  EXPECT_EQ(Outcome(Open(wire, "", std::string(32, '\x34'))), "decrypt_failed AEAD authentication failed");
  // Two seals of one input differ and open alike.
  Value again = Sealed();
  // Each seal draws fresh random values, so equal bytes here would mean that a key or nonce was
  // being reused.
  EXPECT_NE(*CJSON(again), *CJSON(wire));
  EXPECT_EQ(Open(again, "", in.RecoveryKey)->VaultKeys, in.VaultKeys);
}

TEST_F(Bundles, EditedParametersAndOrderOfRefusals) {
  Value wire = Sealed();
  Object o = wire.as_object();
  Object pw = o["pw"].as_object();
  // 3 is within [2, 10], so parsing accepts it and the edit is only found when decryption fails.
  pw["t"] = 3;
  o["pw"] = pw;
  EXPECT_EQ(Outcome(Open(o, "correct horse", std::nullopt)), "decrypt_failed AEAD authentication failed");
  pw["t"] = 11;
  o["pw"] = pw;
  // Out of bounds: refused while parsing, before any derivation.
  EXPECT_EQ(Outcome(Open(o, "correct horse", std::nullopt)), "bad_request argon2 t must be an integer in [2, 10]");
  // Restores t to a valid value, so that m, one above its maximum, is the only field out of range.
  pw["t"] = 2;
  pw["m"] = 1048577;
  o["pw"] = pw;
  EXPECT_EQ(Outcome(Open(o, "correct horse", std::nullopt)),
            "bad_request argon2 m must be an integer in [19456, 1048576]");
  EXPECT_EQ(Outcome(Open(wire, "correct horse", in.RecoveryKey)), "bad_request provide exactly one of password or rk");
  EXPECT_EQ(Outcome(Open(wire, "", std::nullopt)), "bad_request provide exactly one of password or rk");
  // The bundle has sequence 3, so a caller who has seen 4 refuses it. Knowing 3 is fine, because
  // an equal number is not older.
  EXPECT_EQ(Outcome(Open(wire, "", in.RecoveryKey, 4)), "rollback recovery bundle is older than a known one");
  EXPECT_TRUE(Open(wire, "", in.RecoveryKey, 3).ok());
  EXPECT_EQ(Outcome(Open(wire, "", in.RecoveryKey, -1)), "bad_request known bundle_seq must be non-negative");
  EXPECT_EQ(Outcome(OpenRecoveryBundle(wire, "AAAAAAAAAAAAAAAAAAAAAA", "", in.RecoveryKey, 0, "")),
            "bad_request recovery bundle belongs to another vault");
  // The bundle decrypts with the right key, but the recovery key inside differs from the one the
  // caller trusts.
  EXPECT_EQ(Outcome(Open(wire, "", in.RecoveryKey, 0, MakeRecoveryKey(2).pub)),
            "forbidden recovery bundle holds a recovery key the membership chain no longer trusts");
  EXPECT_TRUE(Open(wire, "", in.RecoveryKey, 0, recovery.pub).ok());
}

TEST_F(Bundles, WireShapeRefusals) {
  Value wire = Sealed();
  // Works on a copy of the sealed bundle, so edits do not add up. An empty part edits the top
  // level; within a part, a null value removes the key.
  auto edit = [&](const std::string& part, const std::string& key, Value v) {
    Object o = wire.as_object();
    if (part.empty()) {
      o[key] = std::move(v);
    } else {
      Object inner = o[part].as_object();
      if (v.is_null()) inner.erase(key);
      else inner[key] = std::move(v);
      o[part] = inner;
    }
    return Outcome(ParseRecoveryBundle(o));
  };
  EXPECT_EQ(edit("env", "kid", "e1"), "bad_request recovery bundle.env.kid must be \"bk\"");
  EXPECT_EQ(edit("", "x", 1), "bad_request recovery bundle has an unknown field");
  EXPECT_EQ(edit("pw", "x", 1), "bad_request recovery bundle.pw has an unknown field");
  EXPECT_EQ(edit("rk", "x", 1), "bad_request recovery bundle.rk has an unknown field");
  EXPECT_EQ(edit("env", "x", 1), "bad_request recovery bundle.env has an unknown field");
  // The null removes alg, and a missing algorithm gets the same refusal as an unknown one.
  EXPECT_EQ(edit("pw", "alg", Value()), "unsupported_version recovery bundle.pw: unsupported alg");
  EXPECT_EQ(edit("rk", "alg", "aes"), "unsupported_version recovery bundle.rk: unsupported alg");
  // Valid base64, but it decodes to 5 bytes, so the decoded length is what gets checked.
  EXPECT_EQ(edit("pw", "s", B64Encode("short")), "bad_request recovery bundle.pw.s must be 16 bytes");
}

TEST_F(Bundles, SealingChecks) {
  RecoveryBundleInput defaults = in;
  // When all three costs are zero the defaults are used: 3, 65536 and 1.
  defaults.T = defaults.M = defaults.P = 0;
  auto b = SealRecoveryBundle(defaults);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->PW.T, 3);
  EXPECT_EQ(b->PW.M, 65536);
  EXPECT_EQ(b->PW.P, 1);
  // Edits a fresh copy of the valid input, so each refusal comes from that one change.
  auto outcome = [&](std::function<void(RecoveryBundleInput&)> edit) {
    RecoveryBundleInput x = in;
    edit(x);
    return Outcome(SealRecoveryBundle(x));
  };
  // Defaults apply only if all three costs are zero. With m set, the zero t is taken literally and
  // refused.
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.T = 0; x.M = 65536; x.P = 0; }),
            "bad_request argon2 t must be an integer in [2, 10]");
  // Adds an entry for epoch 0. Its key has the right length, so the epoch number is what is
  // refused.
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.VaultKeys[0] = std::string(32, 'z'); }),
            "bad_request recovery bundle plaintext.vk has an invalid epoch key");
  // Epoch 1 is still there, but the checkpoint names epoch 2.
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.VaultKeys.erase(2); }),
            "bad_request recovery bundle plaintext.vk lacks the checkpoint key_epoch");
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.VaultKeys.clear(); }),
            "bad_request recovery bundle plaintext.vk must hold 1..10000 epochs");
  // The checkpoint's signature is intact, but the input now names another device as the owner,
  // hence forbidden and not invalid_signature.
  EXPECT_EQ(outcome([&](RecoveryBundleInput& x) { x.OwnerSignPub = MakeDevice(2, "alice").Record.SignPub; }),
            "forbidden bundle checkpoint is not signed by the owner anchor");
  EXPECT_EQ(outcome([&](RecoveryBundleInput& x) {
              Checkpoint c = x.Checkpoint_;
              // The author stays the owner while another device makes the signature, so this time
              // the signature itself fails.
              c.Sig = *SignDetached(kCtxCheckpoint, c.JSONValue(), MakeDevice(2, "alice").SignSeed);
              x.Checkpoint_ = c;
            }),
            "invalid_signature zvv1/checkpoint: signature verification failed");
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.Password = ""; }),
            "bad_request password must be a non-empty UTF-8 string");
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.RecoveryKey = "short"; }), "bad_request recovery key must be 32 bytes");
  EXPECT_EQ(outcome([](RecoveryBundleInput& x) { x.BundleSeq = 0; }),
            "bad_request bundle_seq must be an integer in [1, 9007199254740991]");
  // The test-only variant lets the caller supply the random values, which is the way to reach the
  // length check on the bundle key.
  testonly::BundleRandomness r;
  r.BundleKey = "short";
  EXPECT_EQ(Outcome(testonly::SealRecoveryBundle(in, r)), "bad_request bundle key must be 32 bytes");
}

}  // namespace
}  // namespace zv::zvv1
