/*
 * Drives RotateRecovery through a test vault: a rotation hands out a kit, queues one membership
 * row in the outbox and posts it, and a later call with Resume set can finish what was
 * interrupted. The tests break that path at chosen points, with the engine's crashAt hook, a lost
 * answer or a failing kit writer. They then compare the outbox, the vault's events and the stored
 * bundle. Which key or password opens the stored bundle shows which rotation is in effect.
 */
#include "secrets/secretsync/recoveryrotate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/recovery_fixture.h"
#include "secrets/secretsync/rekey.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using recoveryfix::Bg;
using recoveryfix::EnabledVault;
using recoveryfix::KitBox;
using recoveryfix::kPassword;

// Builds a hook that fails at the one named point and returns an empty Error at other points, so
// the run goes on there. The name is captured by value because the hook outlives this call.
CrashHook StopAt(std::string point) {
  return [point](std::string_view at) -> Error {
    return at == point ? Error::New("stopped at " + point) : Error();
  };
}

class RotateRecoveryTest : public ::testing::Test {
 protected:
  // Dereferences without a check, which is why the tests assert v_.engine before anything else.
  Engine& e() { return *v_.engine; }

  RotateRecoveryOptions Opts(KitBox& kits) {
    RotateRecoveryOptions o;
    o.Password = kPassword;
    o.WriteKit = kits.writer();
    return o;
  }
  Error Rotate(const RotateRecoveryOptions& o, RotateRecoveryResult& r) {
    return RotateRecovery(Bg(), e(), o, r);
  }
  // Gives neither a password nor a kit writer: a resume has to manage with what was queued, so
  // these calls also show that neither is asked for again.
  Error Resume(RotateRecoveryResult& r) {
    RotateRecoveryOptions o;
    o.Resume = true;
    return RotateRecovery(Bg(), e(), o, r);
  }
  // Queues a rotation and stops right after, as a crash there would.
  void QueueOnly(KitBox& kits) {
    e().crashAt = StopAt("after_rotation_queued");
    RotateRecoveryResult r;
    // An error is expected here, yet together with KitWritten: the hook stops the run after the
    // kit has been handed out and the row stored.
    ASSERT_TRUE(Rotate(Opts(kits), r));
    EXPECT_TRUE(r.KitWritten);
    // The hook stays on the engine until it is cleared, and a later run on this engine could stop
    // at the same point.
    e().crashAt = nullptr;
  }
  // A failed read is recorded as a test failure and then looks like an empty outbox, so the caller
  // can go on without a special case.
  std::vector<syncstate::OutboxRow> Queued() {
    auto rows = PendingRows(Bg(), e(), "membership");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<syncstate::OutboxRow>{};
  }
  // Opens the bundle the vault stores at this moment, with a recovery key in place of a password.
  // The vault must hold a bundle. A bundle that does not parse and a key that does not fit both
  // give nullopt.
  std::optional<zvv1::OpenedRecoveryBundle> OpenWithKey(const std::string& key) {
    auto wire = zvv1::ParseJSON(*v_.vault.recoveryBundle());
    if (!wire.ok()) return std::nullopt;
    auto opened = zvv1::OpenRecoveryBundle(*wire, e().cfg.VaultID, "", key, 0, "");
    if (!opened.ok()) return std::nullopt;
    return *opened;
  }

  // Declared before v_, whose initialiser asks it for the home directory. Members are destroyed in
  // reverse order, so it also outlasts the vault.
  testing::ScopedHome scoped_;
  EnabledVault v_{scoped_.zolvane_home()};
};

TEST_F(RotateRecoveryTest, RotationReplacesKeyAndPasswordAndHandsTheKitOutFirst) {
  ASSERT_TRUE(v_.engine);
  KitBox kits;
  size_t postsAtKit = 0;
  bool queuedAtKit = true;
  RotateRecoveryOptions o = Opts(kits);
  o.NewPassword = "a new password";
  // Wraps the box's writer to record the outbox and the post count at the moment the kit is handed
  // out. Looking after the rotation would be too late, since by then the row has been sent and
  // removed.
  o.WriteKit = [&](const RecoveryKit& k) -> Error {
    postsAtKit = v_.Requests("POST", "/membership").size();
    queuedAtKit = !Queued().empty();
    return kits.writer()(k);
  };
  const size_t postsBefore = v_.Requests("POST", "/membership").size();
  RotateRecoveryResult r;
  Error err = Rotate(o, r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.KitWritten);
  // Enabling the vault stored bundle 1, so the first rotation stores number 2.
  EXPECT_EQ(r.BundleSeq, 2);
  ASSERT_EQ(kits.kits.size(), 1u);
  EXPECT_FALSE(queuedAtKit);
  EXPECT_EQ(postsAtKit, postsBefore);

  auto rotations = v_.EventsOf("recovery_rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(r.MembershipSeq, rotations[0].Seq);
  EXPECT_EQ(rotations[0].Author, e().cfg.DeviceID);
  EXPECT_EQ(v_.Highest(e()), 2);
  EXPECT_TRUE(Queued().empty());

  auto byKit = OpenWithKey(kits.lastKey());
  ASSERT_TRUE(byKit.has_value());
  // The signing key found inside the opened bundle is the one the event announces, which ties the
  // stored bundle and the membership change to the same rotation.
  EXPECT_EQ(byKit->RecoverySignPub, rotations[0].Body.at("recovery_sign_pub").as_string());
  EXPECT_TRUE(v_.OpenBundle("a new password").has_value());
  // Both earlier secrets, the old password and the old recovery key, must no longer open what is
  // stored.
  EXPECT_FALSE(v_.OpenBundle(kPassword).has_value());
  EXPECT_FALSE(OpenWithKey(v_.recoveryKey()).has_value());
  // The engine follows the new recovery key: the next cycle is clean.
  Report rep;
  Error again = e().SyncOnce(Bg(), SyncOptions{}, rep);
  EXPECT_FALSE(again) << again.Message();
}

TEST_F(RotateRecoveryTest, ALostAnswerIsCompletedOnResumeWithoutASecondRotation) {
  ASSERT_TRUE(v_.engine);
  KitBox kits;
  // The vault accepts the event but its answer does not arrive. Rotate therefore reports an error
  // while the event is already in the log and the row is still queued.
  v_.vault.LoseNextMembershipAnswers(1);
  RotateRecoveryResult r;
  Error err = Rotate(Opts(kits), r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.KitWritten);
  ASSERT_EQ(v_.EventsOf("recovery_rotate").size(), 1u);
  auto rows = Queued();
  ASSERT_EQ(rows.size(), 1u);

  // Not resumed: refused, with nothing new made.
  RotateRecoveryResult refused;
  EXPECT_TRUE(errors::Is(Rotate(Opts(kits), refused), ErrRecoveryRotationStopped()));
  EXPECT_FALSE(refused.KitWritten);
  EXPECT_EQ(kits.kits.size(), 1u);

  RotateRecoveryResult resumed;
  err = Resume(resumed);
  ASSERT_FALSE(err) << err.Message();
  // A resume hands out no kit, because the one written before the row was queued still fits the
  // queued bundle; the last check of this test opens the stored bundle with it.
  EXPECT_FALSE(resumed.KitWritten);
  auto rotations = v_.EventsOf("recovery_rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(resumed.MembershipSeq, rotations[0].Seq);
  EXPECT_EQ(resumed.BundleSeq, 2);
  EXPECT_EQ(v_.Highest(e()), 2);
  EXPECT_TRUE(Queued().empty());
  // Every send of this rotation carried the one idempotency key.
  for (const auto& req : v_.Requests("POST", "/membership")) {
    // Membership posts of other kinds are passed over; the body is what tells them apart.
    if (req.body.find("recovery_rotate") == std::string::npos) continue;
    EXPECT_EQ(req.Header("idempotency-key"), rows[0].IdempotencyKey);
  }
  EXPECT_TRUE(OpenWithKey(kits.lastKey()).has_value());
}

TEST_F(RotateRecoveryTest, ARotationOvertakenByAnotherDevicesIsDropped) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  KitBox mine;
  QueueOnly(mine);
  ASSERT_EQ(Queued().size(), 1u);

  KitBox theirs;
  RotateRecoveryOptions o = Opts(theirs);
  RotateRecoveryResult rb;
  // The other device rotates and lands while this engine's row still waits in its outbox, so the
  // waiting row is stale before it is ever sent.
  Error err = RotateRecovery(Bg(), *b, o, rb);
  ASSERT_FALSE(err) << err.Message();

  RotateRecoveryResult r;
  err = Resume(r);
  EXPECT_TRUE(errors::Is(err, ErrRecoveryRotationOutOfDate())) << err.Message();
  // Comparing the text as well requires that the message reaches the caller with nothing added to
  // it.
  EXPECT_EQ(err.Message(), ErrRecoveryRotationOutOfDate().Message());
  EXPECT_TRUE(Queued().empty());
  // Highest still gives 1, where a rotation of this engine that lands gives 2: dropping the row
  // must not move the number on.
  EXPECT_EQ(v_.Highest(e()), 1);
  auto rotations = v_.EventsOf("recovery_rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].Author, b->cfg.DeviceID);
  // The kit in effect is the other device's.
  EXPECT_TRUE(OpenWithKey(theirs.lastKey()).has_value());
  EXPECT_FALSE(OpenWithKey(mine.lastKey()).has_value());
}

TEST_F(RotateRecoveryTest, ARekeyBetweenQueueingAndSendingDropsTheRotation) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  KitBox kits;
  QueueOnly(kits);
  ASSERT_FALSE(EnabledVault::PostRemove(e(), b->cfg.DeviceID, "lost"));
  // A rekey that lands after the row was queued puts the rotation out of date for good. The resume
  // drops the row instead of signing it again, unlike after an added device.
  ASSERT_FALSE(EnabledVault::Locked(e(), [&](Report& r, const ServerLimits& limits) -> Error {
    auto got = RekeyIfRequired(Bg(), e(), r, false, limits);
    return got.ok() ? Error() : got.error();
  }));
  RotateRecoveryResult r;
  Error err = Resume(r);
  EXPECT_TRUE(errors::Is(err, ErrRecoveryRotationOutOfDate())) << err.Message();
  EXPECT_TRUE(v_.EventsOf("recovery_rotate").empty());
  EXPECT_TRUE(Queued().empty());
}

TEST_F(RotateRecoveryTest, AnUnrelatedChangeMeansSigningAgainUnderANewKeyOfTheSameKind) {
  ASSERT_TRUE(v_.engine);
  KitBox kits;
  QueueOnly(kits);
  const auto rows = Queued();
  ASSERT_EQ(rows.size(), 1u);
  const auto doc = zvv1::ParseJSON(rows[0].Body);
  ASSERT_TRUE(doc.ok());
  const zvv1::Value* queuedBundle = doc->Find("bundle");
  ASSERT_NE(queuedBundle, nullptr);
  // Kept as text so that it can be compared byte for byte with the bundle the vault holds in the
  // end.
  const std::string bundleText = zvv1::CJSONString(*queuedBundle).value();
  // The added device makes the queued event stale. The resume posts it once under its old key, is
  // refused, then signs and posts again, which gives the two keys counted below.
  v_.AddDeviceBehind(e());

  RotateRecoveryResult r;
  Error err = Resume(r);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> keys;
  for (const auto& req : v_.Requests("POST", "/membership")) {
    if (req.body.find("recovery_rotate") != std::string::npos) {
      keys.push_back(req.Header("idempotency-key"));
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], rows[0].IdempotencyKey);
  // The event signed again is a different request and takes its own idempotency key. The part
  // before the dot stays the same, so the kind of change can still be read from it.
  EXPECT_NE(keys[1], keys[0]);
  EXPECT_EQ(KeyPrefixOf(keys[1]), "recovery_rotate");
  // Only the event is renewed. The bundle has to stay as queued, because the kit already handed
  // out opens that one.
  EXPECT_EQ(*v_.vault.recoveryBundle(), bundleText);
  auto rotations = v_.EventsOf("recovery_rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(r.MembershipSeq, rotations[0].Seq);
}

TEST_F(RotateRecoveryTest, AFailingKitWriterQueuesNothingAndTheNextCallStartsFresh) {
  ASSERT_TRUE(v_.engine);
  KitBox kits;
  kits.fail = true;
  RotateRecoveryResult r;
  Error err = Rotate(Opts(kits), r);
  EXPECT_EQ(err.Message(), ErrKitNotWritten().Message());
  EXPECT_FALSE(r.KitWritten);
  // Neither a row nor an event may exist without a written kit, or the vault could end up with a
  // bundle whose recovery key nobody was given.
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(v_.EventsOf("recovery_rotate").empty());

  kits.fail = false;
  // Called without Resume and accepted. A row left behind by the failed call would have it refused
  // with ErrRecoveryRotationStopped.
  err = Rotate(Opts(kits), r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.KitWritten);
  EXPECT_TRUE(OpenWithKey(kits.lastKey()).has_value());
}

TEST_F(RotateRecoveryTest, RefusalsBeforeAnythingIsSent) {
  ASSERT_TRUE(v_.engine);
  KitBox kits;
  struct Case {
    const char* name;
    std::function<void(RotateRecoveryOptions&)> change;
    // Bound by reference, so the error object has to outlive the table.
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"no password", [](RotateRecoveryOptions& o) { o.Password.clear(); }, ErrInvalidOptions()},
      {"no kit writer", [](RotateRecoveryOptions& o) { o.WriteKit = nullptr; },
       ErrInvalidOptions()},
      {"resume with nothing queued", [](RotateRecoveryOptions& o) { o.Resume = true; },
       ErrNothingToResume()},
      {"first bundle while one is stored", [](RotateRecoveryOptions& o) { o.FirstBundle = true; },
       ErrBundleReplaced()},
      {"wrong password", [](RotateRecoveryOptions& o) { o.Password = "wrong"; },
       ErrRecoverySecretWrong()},
  };
  // Counted before the loop, so that only posts made by the cases below could change the number.
  const size_t posts = v_.Requests("POST", "/membership").size();
  for (const Case& c : cases) {
    RotateRecoveryOptions o = Opts(kits);
    // Each case starts from options that would work and changes a single field, so the refusal can
    // be put down to that field.
    c.change(o);
    RotateRecoveryResult r;
    Error err = Rotate(o, r);
    EXPECT_TRUE(errors::Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_FALSE(r.KitWritten) << c.name;
  }
  // This covers the wrong password too: it has to be noticed before a kit is written, not when the
  // vault answers.
  EXPECT_TRUE(kits.kits.empty());
  EXPECT_EQ(v_.Requests("POST", "/membership").size(), posts);
  auto stored = RecoveryBundleStored(Bg(), e());
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored);
}

// Differs from the fixture's Opts only in FirstBundle, which is refused with ErrBundleReplaced
// where a bundle is already stored.
RotateRecoveryOptions FirstBundleOpts(KitBox& kits) {
  RotateRecoveryOptions o;
  o.Password = kPassword;
  o.FirstBundle = true;
  o.WriteKit = kits.writer();
  return o;
}

TEST(RotateRecoveryFirstBundle, AVaultWithoutABundleGetsItsFirstOne) {
  testing::ScopedHome scoped;
  // The second argument gives a vault that holds no bundle, as the next checks confirm; the
  // fixture above leaves it out and starts with one.
  EnabledVault v(scoped.zolvane_home(), true);
  ASSERT_TRUE(v.engine);
  ASSERT_FALSE(v.vault.recoveryBundle().has_value());
  auto stored = RecoveryBundleStored(Bg(), *v.engine);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_FALSE(*stored);

  KitBox kits;
  const RotateRecoveryOptions o = FirstBundleOpts(kits);
  RotateRecoveryResult r;
  Error err = RotateRecovery(Bg(), *v.engine, o, r);
  ASSERT_FALSE(err) << err.Message();
  // Numbering starts at 1 here, against 2 when an existing bundle is replaced.
  EXPECT_EQ(r.BundleSeq, 1);
  ASSERT_TRUE(v.OpenBundle().has_value());
  stored = RecoveryBundleStored(Bg(), *v.engine);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored);
}

// A first bundle meets no bundle at the vault when a change of another
// device made its send stale: that is no reason to drop it, it is signed
// again and lands.
TEST(RotateRecoveryFirstBundle, AnUnrelatedChangeBeforeTheFirstBundleLandsIsSignedAgain) {
  testing::ScopedHome scoped;
  EnabledVault v(scoped.zolvane_home(), true);
  ASSERT_TRUE(v.engine);
  KitBox kits;
  const RotateRecoveryOptions o = FirstBundleOpts(kits);
  RotateRecoveryResult r;
  v.engine->crashAt = StopAt("after_rotation_queued");
  ASSERT_TRUE(RotateRecovery(Bg(), *v.engine, o, r));
  v.engine->crashAt = nullptr;
  v.AddDeviceBehind(*v.engine);
  // FirstBundle is not repeated on the resume, which must still not take the missing bundle as a
  // sign that the rotation is out of date.
  RotateRecoveryOptions resume;
  resume.Resume = true;
  Error err = RotateRecovery(Bg(), *v.engine, resume, r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.BundleSeq, 1);
  EXPECT_EQ(v.EventsOf("recovery_rotate").size(), 1u);
  EXPECT_TRUE(v.OpenBundle().has_value());
}

TEST(KeyPrefixOf, TextBeforeTheFirstDot) {
  EXPECT_EQ(KeyPrefixOf("reseal_rekey.abc.def"), "reseal_rekey");
  // Without a dot the whole text is the prefix, while a leading dot, as in the next case, leaves
  // it empty.
  EXPECT_EQ(KeyPrefixOf("recovery_rotate"), "recovery_rotate");
  EXPECT_EQ(KeyPrefixOf(".x"), "");
}

}  // namespace
}  // namespace zv::secretsync
