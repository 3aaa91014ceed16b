/*
 * Checks an audit log whose entries are encrypted and chained, and the signed checkpoints that
 * vouch for its head. Appending takes the previous entry's number and hash, and opening succeeds
 * only when the caller supplies the same place in the chain. A checkpoint is verified against the
 * current membership state, so its author must still be a device there.
 */
#include "secrets/zvv1/audit.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/membership_fixture.h"

namespace zv::zvv1 {
namespace {

using namespace testutil;

const std::string kVaultKey(32, '\x09');

TEST(AuditLog, EntriesChainAndOpenOnlyInPlace) {
  Value ev1 = Object{{"action", "release"}, {"item", "A"}};
  Value ev2 = Object{{"action", "rotate"}};
  // With no previous head the chain starts at sequence 0. The epoch, 1, shows up as the key id
  // "e1".
  auto e1 = AppendAuditEntry(kVaultKey, kVaultID, 1, std::nullopt, ev1);
  ASSERT_TRUE(e1.ok());
  EXPECT_EQ(e1->Seq, 0);
  EXPECT_EQ(e1->Env.Kid, "e1");
  // The hash covers the sealed envelope, so it can be recomputed without the vault key.
  EXPECT_EQ(e1->Hash, *AuditEntryHash(e1->Env));
  // Continues from e1's number and hash under the next epoch, which shows that one chain may span
  // a key change.
  auto e2 = AppendAuditEntry(kVaultKey, kVaultID, 2, AuditHead{e1->Seq, e1->Hash}, ev2);
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(e2->Seq, 1);
  EXPECT_EQ(e2->Env.Kid, "e2");
  // Each opens at its own place in the chain only.
  auto o1 = OpenAuditEntry(kVaultKey, kVaultID, e1->Env.JSONValue(), 0, "");
  auto o2 = OpenAuditEntry(kVaultKey, kVaultID, e2->Env.JSONValue(), 1, e1->Hash);
  ASSERT_TRUE(o1.ok() && o2.ok()) << o1.error().Message() << o2.error().Message();
  EXPECT_EQ(*o1, ev1);
  EXPECT_EQ(*o2, ev2);
  const std::string failed = "decrypt_failed AEAD authentication failed";
  // A wrong number, previous hash or vault id all end in the same decryption failure, because the
  // place is bound into the encryption.
  EXPECT_EQ(Outcome(OpenAuditEntry(kVaultKey, kVaultID, e2->Env.JSONValue(), 2, e1->Hash)), failed);
  EXPECT_EQ(Outcome(OpenAuditEntry(kVaultKey, kVaultID, e2->Env.JSONValue(), 1, e2->Hash)), failed);
  EXPECT_EQ(Outcome(OpenAuditEntry(kVaultKey, "AAAAAAAAAAAAAAAAAAAAAA", e1->Env.JSONValue(), 0, "")), failed);
  Object other_epoch = e2->Env.JSONValue().as_object();
  // Opening takes no epoch argument and relies on kid, so a changed label leads to the wrong key.
  other_epoch["kid"] = "e1";
  EXPECT_EQ(Outcome(OpenAuditEntry(kVaultKey, kVaultID, other_epoch, 1, e1->Hash)), failed);
  // Same event, other nonce: another hash.
  auto again = AppendAuditEntry(kVaultKey, kVaultID, 1, std::nullopt, ev1);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->Hash, e1->Hash);
  auto fixed = testonly::AppendAuditEntry(kVaultKey, kVaultID, 1, std::nullopt, ev1, std::string(24, 'n'));
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->Env.N, B64Encode(std::string(24, 'n')));
  EXPECT_NE(*DeriveAuditKey(kVaultKey, kVaultID, 1), *DeriveAuditKey(kVaultKey, kVaultID, 2));
  EXPECT_EQ(Outcome(AppendAuditEntry(kVaultKey, kVaultID, 1, std::nullopt, Value("x"))),
            "bad_request audit event must be an object");
  // The blob alone fills the 65536 bytes, so the JSON around it pushes the plaintext over the
  // limit.
  Object big{{"blob", std::string(65536, 'b')}};
  EXPECT_EQ(Outcome(AppendAuditEntry(kVaultKey, kVaultID, 1, std::nullopt, big)),
            "bad_request plaintext exceeds 65536 bytes");
}

TEST(AuditLog, Checkpoints) {
  DeviceKeys a = MakeDevice(1, "alice"), b = MakeDevice(2, "alice");
  LogBuilder log("personal", "alice", {a, b}, a, MakeRecoveryKey(1));
  AuditCheckpoint c;
  c.VaultID = kVaultID;
  c.Seq = 0;
  c.Head = B64Encode(std::string(32, 'h'));
  c.Author = b.Record.DeviceID;
  c.TS = 3;
  AuditCheckpoint s = *SignAuditCheckpoint(b.SignSeed, c);
  EXPECT_TRUE(VerifyAuditCheckpoint(s.JSONValue(), log.state()).ok());
  Object o = s.JSONValue().as_object();
  o["head"] = "";
  EXPECT_EQ(Outcome(ParseAuditCheckpoint(o)), "bad_request audit checkpoint.head must be 32 bytes");
  o = s.JSONValue().as_object();
  o["v"] = 3;
  EXPECT_EQ(Outcome(ParseAuditCheckpoint(o)), "unsupported_version audit checkpoint: unsupported version");
  o = s.JSONValue().as_object();
  // The edited number is still well formed, so parsing passes and the signature check catches it.
  o["seq"] = 1;
  EXPECT_EQ(Outcome(VerifyAuditCheckpoint(o, log.state())),
            "invalid_signature zvv1/audit-checkpoint: signature verification failed");
  // The signed checkpoint s stays unchanged; removing b is enough to have it refused.
  ASSERT_EQ(log.By(a, "device_remove", RemoveBody(b)), "ok");
  EXPECT_EQ(Outcome(VerifyAuditCheckpoint(s.JSONValue(), log.state())),
            "forbidden audit checkpoint author is not a current device");
}

}  // namespace
}  // namespace zv::zvv1
