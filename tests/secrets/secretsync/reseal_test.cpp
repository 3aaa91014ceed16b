/*
 * Checks how a recovery bundle that lacks the newest epoch's key is sealed again and uploaded. The
 * fixture leaves the vault at bundle 1 with epoch 2 missing; a reseal then runs under one lock:
 * pull, open the bundle by password, call ResealBundle. Given the recovery key, the current kit
 * stays valid and bundle 2 follows; without it, a new kit is handed out before the rotation is
 * queued. Uploads pass through the outbox, so some tests stop after queueing and let
 * FlushRecoveryRows send or settle the row. The closing tests call the helpers directly.
 */
#include "secrets/secretsync/reseal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/recovery_fixture.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/rekey.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using recoveryfix::Bg;
using recoveryfix::EnabledVault;
using recoveryfix::KitBox;
using recoveryfix::kPassword;

// A vault whose second device was removed and rekeyed: the stored bundle
// lacks the new epoch's key.
class ResealTest : public ::testing::Test {
 protected:
  // Every step is asserted because the next one builds on it: the removal of device b is what
  // makes a rekey required, and the rekey creates epoch 2. The checks at the end prove the
  // starting point: the password still opens the stored bundle, and that bundle has no key for
  // epoch 2, so a reseal has something to add.
  void SetUp() override {
    ASSERT_TRUE(v_.engine);
    Engine* b = v_.Join("b");
    ASSERT_NE(b, nullptr);
    ASSERT_FALSE(EnabledVault::PostRemove(e(), b->cfg.DeviceID, "lost"));
    ASSERT_FALSE(EnabledVault::Locked(e(), [&](Report& r, const ServerLimits& limits) -> Error {
      auto got = RekeyIfRequired(Bg(), e(), r, false, limits);
      return got.ok() ? Error() : got.error();
    }));
    auto opened = v_.OpenBundle();
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->VaultKeys.count(2), 0u);
  }

  Engine& e() { return *v_.engine; }

  // Reseals inside one locked operation, after a fresh pull.
  Error Reseal(std::optional<std::string> key, const KitWriter& writer, ResealOutcome& out) {
    // Pull, opening and reseal share one lock and one set of limits, so the bundle being replaced
    // is the one that belongs to the pull state passed along with it.
    return EnabledVault::Locked(e(), [&](Report& r, const ServerLimits& limits) -> Error {
      ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(Bg(), e(), r, limits));
      ResealInput in;
      in.limits = limits;
      // The bundle is opened by password in both modes. The recovery key goes only into the input
      // below, so its presence alone decides between keeping the kit and rotating to a new one.
      ZV_ASSIGN_OR_RETURN(in.bundle, OpenStoredBundle(Bg(), e(), ps, kPassword, std::nullopt));
      in.password = kPassword;
      // The key is moved out of the captured parameter, so this body can run just once for each
      // call of Reseal.
      in.recoveryKey = std::move(key);
      in.writeKit = writer;
      return ResealBundle(Bg(), e(), r, ps, in, out);
    });
  }

  // A failed read is recorded as a test failure and gives an empty list, so callers can go on
  // without checking. An empty result therefore means an empty outbox only while the test has no
  // such failure.
  std::vector<syncstate::OutboxRow> Pending(std::string_view kind) {
    auto rows = PendingRows(Bg(), e(), kind);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : std::vector<syncstate::OutboxRow>{};
  }

  // The idempotency keys of the bundle uploads the vault saw, in order.
  std::vector<std::string> UploadKeys() {
    std::vector<std::string> keys;
    for (const auto& r : v_.vault.requests()) {
      // The length is tested first because size() - 9 is unsigned and would wrap around on a
      // shorter path. Nine is the length of "/recovery", so the comparison covers exactly the end
      // of the path.
      if (r.method == "PUT" && r.path.size() > 9 &&
          r.path.compare(r.path.size() - 9, 9, "/recovery") == 0) {
        keys.push_back(r.Header("idempotency-key"));
      }
    }
    return keys;
  }

  // Reads the highest bundle number this device has recorded as stored. A missing value counts as
  // 0, and so does a failed read, since the result of View is dropped.
  int64_t Highest() {
    int64_t out = 0;
    (void)e().state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(std::optional<int64_t> v, tx.MetaInt(Bg(), "highest_bundle_seq"));
      out = v.value_or(0);
      return {};
    });
    return out;
  }

  // Declared before the vault because the vault is built from its path. Members are destroyed in
  // reverse order, so the home also outlives the vault.
  testing::ScopedHome scoped_;
  EnabledVault v_{scoped_.zolvane_home()};
};

TEST_F(ResealTest, WithTheRecoveryKeyTheNextBundleHoldsTheNewEpochAndTheKitStaysValid) {
  // The box collects every kit handed to its writer. It must stay empty here, because the old kit
  // still opens the new bundle.
  KitBox kits;
  ResealOutcome out;
  Error err = Reseal(v_.recoveryKey(), kits.writer(), out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.bundleSeq, 2);
  EXPECT_FALSE(out.rotated);
  EXPECT_TRUE(kits.kits.empty());

  auto byPassword = v_.OpenBundle();
  ASSERT_TRUE(byPassword.has_value());
  EXPECT_EQ(byPassword->BundleSeq, 2);
  // Epoch 2 must be added and epoch 1 kept: a bundle with just the newest key could not open what
  // was sealed under the older one.
  EXPECT_EQ(byPassword->VaultKeys.at(2), v_.a.keys->vaultKeys.at(2));
  EXPECT_EQ(byPassword->VaultKeys.at(1), v_.a.keys->vaultKeys.at(1));
  auto wire = zvv1::ParseJSON(*v_.vault.recoveryBundle());
  ASSERT_TRUE(wire.ok());
  // The same stored bytes are opened a second time, now with the old recovery key. Equal signing
  // keys show that both ways in lead to one bundle and that no rotation took place.
  auto byKey = zvv1::OpenRecoveryBundle(*wire, e().cfg.VaultID, "", v_.recoveryKey(), 0, "");
  ASSERT_TRUE(byKey.ok()) << byKey.error().Message();
  EXPECT_EQ(byKey->RecoverySignPub, byPassword->RecoverySignPub);

  const auto keys = UploadKeys();
  ASSERT_FALSE(keys.empty());
  // rfind with position 0 is a prefix test: the idempotency key has to start with the reason for
  // the reseal.
  EXPECT_EQ(keys.back().rfind("reseal_rekey.", 0), 0u) << keys.back();
  // The recorded number and the empty outbox together show that the upload was settled locally,
  // not merely sent.
  EXPECT_EQ(Highest(), 2);
  EXPECT_TRUE(Pending(kRecoveryRowKind).empty());
}

TEST_F(ResealTest, WithoutTheRecoveryKeyANewKitIsHandedOutBeforeTheRotationIsQueued) {
  // Starts as true so that the check below also fails if the writer is never called.
  bool queuedBeforeKit = true;
  std::vector<RecoveryKit> kits;
  const KitWriter writer = [&](const RecoveryKit& k) -> Error {
    // The outbox is read while the kit is being handed over. A rotation queued by then could go
    // out even if saving the kit failed, and the stored bundle would need a key that nobody holds.
    queuedBeforeKit = !Pending("membership").empty();
    kits.push_back(k);
    return {};
  };
  ResealOutcome out;
  Error err = Reseal(std::nullopt, writer, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.rotated);
  ASSERT_EQ(kits.size(), 1u);
  EXPECT_FALSE(queuedBeforeKit);
  EXPECT_EQ(kits[0].VaultID, e().cfg.VaultID);
  EXPECT_EQ(kits[0].DeviceID, e().cfg.DeviceID);
  EXPECT_EQ(kits[0].Account, e().cfg.Account);
  EXPECT_EQ(kits[0].VaultOrigin, e().cfg.VaultOrigin);
  EXPECT_EQ(kits[0].RecoveryKey.size(), 64u);

  auto rotations = v_.EventsOf("recovery_rotate");
  ASSERT_EQ(rotations.size(), 1u);
  // The stored bundle opens with the new kit only, and holds the new epoch.
  auto wire = zvv1::ParseJSON(*v_.vault.recoveryBundle());
  ASSERT_TRUE(wire.ok());
  auto newKey = zvv1::DecodeRecoveryKey(kits[0].RecoveryKey);
  ASSERT_TRUE(newKey.ok());
  auto opened = zvv1::OpenRecoveryBundle(*wire, e().cfg.VaultID, "", *newKey, 0, "");
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->BundleSeq, out.bundleSeq);
  EXPECT_EQ(opened->VaultKeys.count(2), 1u);
  // The rotation event and the new bundle must name the same recovery signing key; otherwise
  // members would verify against a key that the kit cannot unlock.
  EXPECT_EQ(opened->RecoverySignPub, rotations[0].Body.at("recovery_sign_pub").as_string());
  // The old recovery key must stop working, which separates a rotation from the plain reseal
  // tested above.
  EXPECT_FALSE(zvv1::OpenRecoveryBundle(*wire, e().cfg.VaultID, "", v_.recoveryKey(), 0, "").ok());
  EXPECT_EQ(Highest(), out.bundleSeq);
}

TEST_F(ResealTest, AFailingKitWriterLeavesNothingQueuedAndNoKeyInTheError) {
  KitBox kits;
  kits.fail = true;
  // Counted after the setup, so that the comparison below sees only the requests of this reseal.
  const size_t posts = enrolfix::CountMethod(v_.vault, "POST");
  ResealOutcome out;
  Error err = Reseal(std::nullopt, kits.writer(), out);
  EXPECT_TRUE(errors::Is(err, ErrKitNotWritten())) << err.Message();
  // The writer's own failure quoted the key it was given: none of it
  // reaches the caller.
  EXPECT_EQ(err.Message(), ErrKitNotWritten().Message());
  EXPECT_FALSE(out.rotated);
  EXPECT_TRUE(Pending("membership").empty());
  EXPECT_TRUE(v_.EventsOf("recovery_rotate").empty());
  EXPECT_LE(enrolfix::CountMethod(v_.vault, "POST"), posts + 1);  // at most the checkpoint
  // The vault must still hold bundle 1, so the old kit remains usable after the failure and the
  // reseal can be tried again.
  auto still = v_.OpenBundle();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->BundleSeq, 1);
}

TEST_F(ResealTest, AnUploadStoppedAfterQueueingIsSentLaterWithItsOwnKey) {
  // The hook is asked at named points, and an error from it ends the operation there. This stands
  // for a process that stops after the row is stored but before the upload.
  e().crashAt = [](std::string_view point) -> Error {
    return point == "after_bundle_queued" ? Error::New("stopped") : Error();
  };
  ResealOutcome out;
  // No writer is needed: with the recovery key given, no kit is handed out.
  Error err = Reseal(v_.recoveryKey(), nullptr, out);
  ASSERT_TRUE(err);
  e().crashAt = nullptr;
  auto rows = Pending(kRecoveryRowKind);
  ASSERT_EQ(rows.size(), 1u);
  // The new bundle exists only in the outbox so far: one row is pending while the vault still
  // serves number 1.
  EXPECT_EQ(v_.OpenBundle()->BundleSeq, 1);

  ASSERT_FALSE(FlushRecoveryRows(Bg(), e()));
  const auto keys = UploadKeys();
  ASSERT_FALSE(keys.empty());
  // The late upload must carry the key stored in the row, not a fresh one, so that the vault can
  // recognise a repeat of the same upload.
  EXPECT_EQ(keys.back(), rows[0].IdempotencyKey);
  EXPECT_EQ(v_.OpenBundle()->BundleSeq, 2);
  EXPECT_EQ(Highest(), 2);
  EXPECT_TRUE(Pending(kRecoveryRowKind).empty());
}

// After a refusal the flush compares the vault's bundle with the queued one. If they differ on a
// rollback or conflict, the row is dropped and ErrBundleReplaced is returned. If they are equal,
// the earlier upload did land, so the flush succeeds and the highest number goes from 1 to 2. A
// forbidden upload is not settled: its row stays and the error keeps the vault's code.
TEST_F(ResealTest, FlushSettlesRefusedUploadsByComparingBundles) {
  struct Case {
    const char* name;
    std::string code;        // the vault's refusal
    bool vaultHoldsQueued;   // the vault's bundle is the queued one
    bool wantReplaced;
    bool wantStillQueued;
    int64_t wantHighest;
  };
  // The landed case raises the meta for good, so it comes last.
  const std::vector<Case> cases = {
      {"rollback, another bundle", "rollback", false, true, false, 1},
      {"conflict, another bundle", "conflict", false, true, false, 1},
      {"forbidden stays queued", "forbidden", false, false, true, 1},
      {"conflict, landed", "conflict", true, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e().crashAt = [](std::string_view point) -> Error {
      return point == "after_bundle_queued" ? Error::New("stopped") : Error();
    };
    ResealOutcome out;
    // Each case makes its own queued row by stopping a reseal after queueing, and needs the outbox
    // to be empty beforehand.
    ASSERT_TRUE(Reseal(v_.recoveryKey(), nullptr, out));
    e().crashAt = nullptr;
    auto rows = Pending(kRecoveryRowKind);
    ASSERT_EQ(rows.size(), 1u);
    auto body = zvv1::ParseJSON(rows[0].Body);
    ASSERT_TRUE(body.ok());
    // The row's body wraps the bundle together with other fields. The bundle is taken out and
    // encoded again to get the text form in which the vault stores it.
    const std::string queued = zvv1::CJSONString(*body->Find("bundle")).value();
    const std::string before = *v_.vault.recoveryBundle();
    // Imitates an upload that reached the vault while its reply was lost.
    if (c.vaultHoldsQueued) v_.vault.SetRecoveryBundle(queued);
    v_.vault.QueueRecoveryRefusals({c.code});

    Error err = FlushRecoveryRows(Bg(), e());
    // Compared in both directions, so a case that expects no replacement also fails if one is
    // reported.
    EXPECT_EQ(errors::Is(err, ErrBundleReplaced()), c.wantReplaced) << err.Message();
    if (!c.wantReplaced && !c.wantStillQueued) {
      EXPECT_FALSE(err) << err.Message();
    }
    if (c.wantStillQueued) {
      EXPECT_TRUE(HasCode(err, c.code)) << err.Message();
    }
    EXPECT_EQ(Pending(kRecoveryRowKind).size(), c.wantStillQueued ? 1u : 0u);
    EXPECT_EQ(Highest(), c.wantHighest);
    // Back to the state of the setup for the next case.
    if (c.wantStillQueued) {
      // Without this, the row left by the forbidden case would be counted in the next case, which
      // expects exactly one.
      ASSERT_FALSE(e().state->Update(Bg(), [&](syncstate::Tx& tx) {
        return tx.CompleteOutbox(Bg(), rows[0].ID);
      }));
    }
    v_.vault.SetRecoveryBundle(before);
  }
}

TEST_F(ResealTest, AFlushWithNothingQueuedSendsNothing) {
  const size_t uploads = UploadKeys().size();
  EXPECT_FALSE(FlushRecoveryRows(Bg(), e()));
  EXPECT_EQ(UploadKeys().size(), uploads);
}

// ---- the small pieces ----

class ResealPiecesTest : public testfix::EngineTest {};

// The next number is one above the larger of the recorded and the opened one, with a missing
// record counting as 0. With 2 recorded and 7 opened the result is 8; with 9 and 3 it is 10.
// Taking the larger keeps a number from being used again when either side lags behind.
TEST_F(ResealPiecesTest, NextBundleSeqFollowsTheHigherOfMetaAndBundle) {
  struct Case {
    std::optional<int64_t> meta;
    int64_t opened;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0, 1}, {std::nullopt, 4, 5}, {2, 7, 8},
                                         {9, 3, 10}}) {
    // The value stays in the engine's state from one case to the next, so the cases without a
    // recorded number have to come first.
    if (c.meta) {
      ASSERT_FALSE(Write([&](syncstate::Tx& tx) {
        return tx.SetMetaInt(Bg(), "highest_bundle_seq", *c.meta);
      }));
    }
    auto got = NextBundleSeq(Bg(), engine_, c.opened);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ResealPiecesTest, AQueuedBodyMustNameAPositiveBundleSeq) {
  EXPECT_EQ(QueuedBundleSeq(R"({"bundle":{"bundle_seq":3},"membership_seq":1})").value_or(-1), 3);
  // Besides broken or incomplete JSON, a number of 0 and a number written as a string are refused
  // too. All of them count as corrupt state, because the body comes from the local outbox.
  for (const char* bad : {"", "{}", R"({"bundle":{}})", R"({"bundle":{"bundle_seq":0}})",
                          R"({"bundle":{"bundle_seq":"3"}})", "not json"}) {
    auto got = QueuedBundleSeq(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrCorruptState())) << bad;
  }
}

TEST_F(ResealPiecesTest, TheKitWriterIsRequiredAndItsErrorIsReplaced) {
  const std::string key(32, '\x01');
  EXPECT_TRUE(errors::Is(HandOutKit(engine_, key, nullptr), ErrKitNotWritten()));
  // This writer puts the key into its own error text, so equal messages below prove that the text
  // was replaced and not wrapped.
  Error failed = HandOutKit(engine_, key, [](const RecoveryKit& k) {
    return Error::New("cannot write " + k.RecoveryKey);
  });
  EXPECT_EQ(failed.Message(), ErrKitNotWritten().Message());
  // A key of another length is no recovery key: nothing is handed out.
  bool called = false;
  // The writer would succeed, so the expected error can only come from the length check, which has
  // to run before the writer is called.
  EXPECT_TRUE(HandOutKit(engine_, "short", [&](const RecoveryKit&) {
    called = true;
    return Error();
  }));
  EXPECT_FALSE(called);
}

TEST(ResealSecrets, AnOpenedBundlesKeysAreZeroed) {
  zvv1::OpenedRecoveryBundle b;
  b.VaultKeys = {{1, std::string(32, 'a')}, {2, std::string(32, 'b')}};
  b.RecoverySignSecret = std::string(32, 'r');
  // Wiping empties the values but keeps the map entries: at() would throw if an epoch had been
  // erased.
  WipeOpenedBundle(b);
  EXPECT_EQ(b.VaultKeys.at(1), "");
  EXPECT_EQ(b.VaultKeys.at(2), "");
  EXPECT_EQ(b.RecoverySignSecret, "");
}

}  // namespace
}  // namespace zv::secretsync
