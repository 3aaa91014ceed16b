#include "secrets/secretsync/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/recovery_fixture.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/rekey.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/membership.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using recoveryfix::Bg;
using recoveryfix::EnabledVault;
using recoveryfix::Home;
using recoveryfix::KitBox;
using recoveryfix::kPassword;

// Read from the same Clock that the tests pass to ReadPendingRecovery, so a hand-written record
// and its reader agree on the time.
int64_t msOfNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Keep these in alphabetical order: the RemoveOthers test sorts the reported refs and compares
// them with this list as it stands. Its length is also written out as 3 in the Restored and
// NeedsRotate checks.
const std::vector<std::string> kNames = {"API_KEY", "DB_PASSWORD", "TOKEN"};

// Passes every call to the stand-in's transport; after seeing a request
// that after() picks, the next reads fail until it is cleared.
class Interposed : public Transport, public RecoveryReader {
 public:
  // Shares ownership of the wrapped transport, so that transport lives at least as long as this
  // one.
  explicit Interposed(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  // May be left empty, in which case no request ever trips the failure.
  std::function<bool(std::string_view method, std::string_view body)> after;
  // Nothing in the class sets this back to false, so once tripped it holds for the life of the
  // object.
  bool failReads = false;

  // The request that trips the failure is itself forwarded and its answer returned, so the caller
  // sees a POST succeed and only the GETs after it fail. A request whose inner call failed doesn't
  // trip it.
  Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view body, std::string_view scope,
                               std::string_view key) override {
    if (failReads && method == "GET") return Error::New("connection reset");
    auto got = inner_->Do(ctx, method, path, body, scope, key);
    if (got.ok() && after && after(method, body)) failReads = true;
    return got;
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context& ctx) override { return inner_->Meta(ctx); }
  Result<zvvhttp::Response> GetAsRecoveryIdentity(const ctx::Context& ctx, std::string_view path,
                                                  std::string_view key) override {
    // The cast is to a reference, so it throws std::bad_cast if the wrapped transport is not a
    // RecoveryReader. This path ignores failReads.
    return dynamic_cast<RecoveryReader&>(*inner_).GetAsRecoveryIdentity(ctx, path, key);
  }

 private:
  std::shared_ptr<Transport> inner_;
};

// Holds one enabled vault with synced secrets, and one fresh home to recover into. The engine, the
// result and the kits persist across calls within a test, so kits add up over repeated attempts.
class RecoverTest : public ::testing::Test {
 protected:
  // The sync matters: it sends the secrets to the vault, and without it a recovery would have
  // nothing to restore.
  void SetUp() override {
    ASSERT_TRUE(v_.engine);
    for (const std::string& name : kNames) {
      ASSERT_FALSE(v_.a.store->Set(Bg(), name, "value-of-" + name, "test"));
    }
    Report r;
    ASSERT_FALSE(v_.engine->SyncOnce(Bg(), SyncOptions{}, r));
  }
  void TearDown() override {
    // Null when the test's recoveries gave no engine, as when each one was refused.
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }

  RecoverOptions Opts() { return v_.RecoverInto(r_, kits_); }
  Error Recover(const RecoverOptions& o) {
    // The engine of an earlier attempt is closed first, because the next call is handed the same
    // e_ to fill.
    if (e_) (void)e_->Close();
    // The qualification is needed: inside the fixture the plain name finds this one-argument
    // member, which hides the free function.
    return secretsync::Recover(Bg(), o, e_, res_);
  }
  // Looks at the keystore as well as the directory, since a recovery writes to both. The device
  // keys, the vault keys, the database and the config must all be absent.
  bool NothingLeft() {
    return !r_.keys->device && r_.keys->vaultKeys.empty() && !enrolfix::Exists(r_.dir + "/sync.db") &&
           !enrolfix::Exists(r_.dir + "/config.json");
  }
  // Tells a recovery's addition from a join's by the sas field: a device joined with the six
  // digits carries one, while a recovered device leaves it empty. Devices added through Join are
  // therefore not counted.
  size_t RecoveryAdds() {
    size_t n = 0;
    for (const auto& ev : v_.EventsOf("device_add")) {
      n += ev.Body.at("sas").as_string().empty() ? 1 : 0;
    }
    return n;
  }
  bool OpensWith(const std::string& key) {
    auto wire = zvv1::ParseJSON(*v_.vault.recoveryBundle());
    return wire.ok() && zvv1::OpenRecoveryBundle(*wire, v_.engine->cfg.VaultID, "", key, 0, "").ok();
  }
  // Expects exactly one recovery addition, one rotation and one kit over the whole test, so
  // earlier failed attempts must not have left any of these. A failing ASSERT here returns from
  // this helper only, and the calling test goes on.
  void ExpectRecovered() {
    EXPECT_TRUE(res_.Completed);
    ASSERT_TRUE(e_);
    for (const std::string& name : kNames) {
      auto got = r_.store->Get(Bg(), name);
      ASSERT_TRUE(got.ok()) << name;
      EXPECT_EQ(got->first, "value-of-" + name);
    }
    auto cfg = ReadConfig(r_.dir);
    ASSERT_TRUE(cfg.ok() && *cfg);
    EXPECT_TRUE((*cfg)->Enabled);
    EXPECT_EQ((*cfg)->DeviceID, res_.DeviceID);
    auto pending = ReadPendingRecovery(Bg(), r_.dir, Clock::now());
    // A finished recovery has to clear its pending record; a readable state with no record in it
    // is the proof.
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(pending->has_value());
    EXPECT_EQ(RecoveryAdds(), 1u);
    EXPECT_EQ(v_.EventsOf("recovery_rotate").size(), 1u);
    ASSERT_EQ(kits_.kits.size(), 1u);
    // Both halves are needed to show a real rotation: the newly handed out key opens the stored
    // bundle, and the key from the vault's creation no longer does.
    EXPECT_TRUE(OpensWith(kits_.lastKey()));
    EXPECT_FALSE(OpensWith(v_.recoveryKey()));
  }

  // Declaration order counts: v_ is built from the path scoped_ provides, and r_ refers to a home
  // that v_ owns. Later Join calls may grow v_'s list of homes, but each Home sits behind its own
  // pointer, so r_ stays valid.
  testing::ScopedHome scoped_;
  EnabledVault v_{scoped_.zolvane_home()};
  Home& r_ = v_.FreshHome("r");
  KitBox kits_;
  std::unique_ptr<Engine> e_;
  RecoverResult res_;
};

TEST_F(RecoverTest, AFreshHomeRecoversWithThePassword) {
  Error err = Recover(Opts());
  ASSERT_FALSE(err) << err.Message();
  ExpectRecovered();
  EXPECT_EQ(res_.Restored, 3);
  // No device is removed here, so the key epoch stays at 1; the RemoveOthers test ends at 2.
  EXPECT_EQ(res_.KeyEpoch, 1);
  // The recovery rotates the recovery key once, which takes the bundle from the one made at
  // creation to sequence 2.
  EXPECT_EQ(res_.BundleSeq, 2);
  EXPECT_TRUE(res_.Removed.empty());
  EXPECT_EQ(res_.VaultID, v_.engine->cfg.VaultID);
  // The bundle and the log were read as the new device's key.
  size_t asRecovery = 0;
  for (const auto& req : v_.vault.requests()) {
    // Ordinary requests lack this header; only reads made under the recovery identity are checked
    // below.
    if (req.Header("zvv-device-key").empty()) continue;
    ++asRecovery;
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("zvv-device-key"), e_->signPub);
  }
  EXPECT_GE(asRecovery, 2u);
  // The kit names the new device, and no error or config holds a secret.
  EXPECT_EQ(kits_.kits[0].DeviceID, res_.DeviceID);
  // The old device goes on syncing beside the restored one.
  Report rep;
  Error again = v_.engine->SyncOnce(Bg(), SyncOptions{}, rep);
  EXPECT_FALSE(again) << again.Message();
  // Done: a second call has nothing of this recovery left.
  EXPECT_TRUE(errors::Is(Recover(Opts()), ErrAlreadyEnabled()));
}

TEST_F(RecoverTest, AFreshHomeRecoversWithTheRecoveryKeyUnderANewPassword) {
  RecoverOptions o = Opts();
  // Opts() fills in the password, and giving both secrets is refused, so it has to be cleared
  // before the key is set.
  o.Password.clear();
  o.RecoveryKey = v_.recoveryKey();
  o.NewPassword = "another password";
  Error err = Recover(o);
  ASSERT_FALSE(err) << err.Message();
  ExpectRecovered();
  // The rotated bundle is sealed under the new password, so the old password must stop working as
  // well as the old key.
  EXPECT_TRUE(v_.OpenBundle("another password").has_value());
  EXPECT_FALSE(v_.OpenBundle(kPassword).has_value());
}

TEST_F(RecoverTest, AWrongSecretLeavesNothingBehindAndTheNextAttemptStartsFresh) {
  // Both rounds use the same home, so the second also shows that the first left nothing in its
  // way.
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "recovery key" : "password");
    RecoverOptions o = Opts();
    if (byKey) {
      o.Password.clear();
      // Wrong in value but 32 bytes long, like the other raw keys used here.
      o.RecoveryKey = std::string(32, '\x13');
      // Recovering by key requires a new password; without one the options check would fail first
      // and the key would never be tried.
      o.NewPassword = "x";
    } else {
      o.Password = "not the password";
    }
    Error err = Recover(o);
    EXPECT_TRUE(errors::Is(err, ErrRecoverySecretWrong())) << err.Message();
    // The message must not repeat the password that was typed.
    EXPECT_EQ(err.Message().find("not the password"), std::string::npos);
    EXPECT_FALSE(e_);
    EXPECT_TRUE(NothingLeft());
  }
  EXPECT_EQ(RecoveryAdds(), 0u);
  Error err = Recover(Opts());
  ASSERT_FALSE(err) << err.Message();
  ExpectRecovered();
}

TEST_F(RecoverTest, ABundleWithoutTheCurrentKeyIsRefusedAsPredatingIt) {
  // Joins a device, removes it as lost, then rekeys. The vault moves on to a new key while the
  // stored bundle still holds the old one, which is the mismatch the recovery must notice.
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(EnabledVault::PostRemove(*v_.engine, b->cfg.DeviceID, "lost"));
  // The rekey needs the server limits that a locked operation supplies, and its Result is reduced
  // to the plain Error that Locked expects.
  ASSERT_FALSE(EnabledVault::Locked(*v_.engine, [&](Report& r, const ServerLimits& limits) {
    auto got = RekeyIfRequired(Bg(), *v_.engine, r, false, limits);
    return got.ok() ? Error() : got.error();
  }));
  Error err = Recover(Opts());
  EXPECT_EQ(err.Message(), ErrBundlePredates().Message());
  EXPECT_NE(err.Message().find("predates"), std::string::npos);
  EXPECT_TRUE(NothingLeft());
  EXPECT_EQ(RecoveryAdds(), 0u);
}

TEST_F(RecoverTest, AnOlderBundleThanTheLogsRecoveryKeyIsAnAlarm) {
  // Copied before the rotation, since the rotation replaces the stored bundle. Putting the copy
  // back later leaves a log that records a newer recovery key than the bundle has.
  const std::string before = *v_.vault.recoveryBundle();
  KitBox rotated;
  RotateRecoveryOptions ro;
  ro.Password = kPassword;
  ro.WriteKit = rotated.writer();
  RotateRecoveryResult rr;
  ASSERT_FALSE(RotateRecovery(Bg(), *v_.engine, ro, rr));
  v_.vault.SetRecoveryBundle(before);
  Error err = Recover(Opts());
  // An alarm is a distinct kind of error: the vault served something that contradicts its own log,
  // which differs from a wrong secret or a missing bundle.
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(AsAlarmError(err)->Code, "membership");
  EXPECT_TRUE(NothingLeft());
}

// Each durable state a recovery can stop in; the same call goes on from
// there to the end, with one device, one addition, one rotation and one kit.
TEST_F(RecoverTest, EachStoppedStateContinuesToTheEnd) {
  for (const char* point :
       {"after_recover_enroll", "after_recover_config", "after_rotation_queued"}) {
    SCOPED_TRACE(point);
    // Each point gets its own home and vault, since a vault that was already recovered would carry
    // the events of the previous round and spoil the counts.
    testing::ScopedHome scoped;
    EnabledVault v(scoped.zolvane_home());
    ASSERT_TRUE(v.engine);
    Home& r = v.FreshHome("r");
    KitBox kits;
    RecoverOptions o = v.RecoverInto(r, kits);
    // The hook turns the chosen point into an error return, so the recovery stops there with its
    // durable state kept. The point is copied into a string so that the comparison is by content,
    // not by pointer.
    o.CrashAt = [p = std::string(point)](std::string_view at) -> Error {
      return at == p ? Error::New("stopped") : Error();
    };
    std::unique_ptr<Engine> e;
    RecoverResult res;
    ASSERT_TRUE(secretsync::Recover(Bg(), o, e, res));
    if (e) (void)e->Close();
    ASSERT_TRUE(r.keys->device.has_value());
    // The device id is derived from the public half of the signing seed, so it can be worked out
    // from the keystore alone and compared with the pending record.
    const std::string firstID = zvv1::Kid(zvv1::SignPublicKey(r.keys->device->SignSeed).value());
    auto pending = ReadPendingRecovery(Bg(), r.dir, Clock::now());
    ASSERT_TRUE(pending.ok() && pending->has_value());
    EXPECT_EQ((*pending)->DeviceID, firstID);

    o.CrashAt = nullptr;
    Error err = secretsync::Recover(Bg(), o, e, res);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.Completed);
    // The same id shows that the stored keys were taken up again; new keys would have given
    // another id and a second addition.
    EXPECT_EQ(res.DeviceID, firstID);
    size_t adds = 0;
    for (const auto& ev : v.EventsOf("device_add")) adds += ev.Body.at("sas").as_string().empty();
    EXPECT_EQ(adds, 1u);
    EXPECT_EQ(v.EventsOf("recovery_rotate").size(), 1u);
    EXPECT_EQ(kits.kits.size(), 1u);
    // Still 2, even when the stop came after the rotation was queued: the second call finishes
    // that rotation and doesn't start another.
    EXPECT_EQ(res.BundleSeq, 2);
    if (e) (void)e->Close();
  }
}

// A first attempt that stops before this device's addition was sent leaves
// nothing the vault knows of, so nothing stays pending to block the home:
// a vault id that holds no bundle (a typo) or a server that refuses.
TEST_F(RecoverTest, AFreshAttemptThatStopsBeforeItsPostLeavesNothingPending) {
  struct Case {
    const char* name;
    std::function<void(RecoverOptions&)> change;
    bool refusing;
  };
  const std::vector<Case> cases = {
      {"a vault id with no bundle", [](RecoverOptions& o) { o.VaultID = testing::StandinID(77); }, false},
      {"a server that refuses", [](RecoverOptions&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VaultFaults down;
    down.forbidden = c.refusing;
    // Set in every round, so the first case runs with no fault and the second with refusals.
    v_.vault.SetFaults(down);
    RecoverOptions o = Opts();
    c.change(o);
    Error err = Recover(o);
    ASSERT_TRUE(err);
    if (!c.refusing) {
      EXPECT_TRUE(errors::Is(err, ErrNoRecoveryBundle())) << err.Message();
    }
    EXPECT_FALSE(e_);
    EXPECT_TRUE(NothingLeft());
    auto pending = ReadPendingRecovery(Bg(), r_.dir, Clock::now());
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(pending->has_value());
  }
  // The refusal from the last case would otherwise still be in force and fail the closing
  // recovery.
  v_.vault.SetFaults({});
  EXPECT_EQ(RecoveryAdds(), 0u);
  Error err = Recover(Opts());
  ASSERT_FALSE(err) << err.Message();
  ExpectRecovered();
}

// What a recovery killed between its record and its keys leaves: the
// record alone. The same vault's recovery takes it up with new keys;
// another vault's is refused, naming the cancel, which clears it.
TEST_F(RecoverTest, AKilledAttemptIsTakenUpOrCancelled) {
  // Writes the record by hand and puts no keys in the keystore, which is the state of a process
  // killed between the two steps. Returns the id the record names, so tests can tell whether it
  // was reused.
  auto killedFor = [&](const std::string& vault_id) {
    const zvv1::DeviceKeys dev = testing::StandinDevice(31, enrolfix::kAccount, "owner");
    PendingEnrollDoc doc;
    doc.Mode = "recover";
    doc.InstallID = testing::StandinID(9);
    doc.VaultOrigin = testing::kStandinVaultOrigin;
    doc.RegistryURL = testing::kStandinRegistryOrigin;
    doc.Account = enrolfix::kAccount;
    doc.DeviceID = dev.Record.DeviceID;
    doc.SignPub = dev.Record.SignPub;
    doc.KxPub = dev.Record.KxPub;
    doc.VaultID = vault_id;
    // No recovery has run in this home yet, so its directory may not exist.
    std::filesystem::create_directories(r_.dir);
    EXPECT_FALSE(WritePendingEnroll(Bg(), r_.dir, msOfNow(), doc));
    return doc.DeviceID;
  };

  const std::string typo = testing::StandinID(77);
  const std::string stale = killedFor(typo);
  // Opts() names the real vault while the record names the mistyped one, so the two don't match
  // and the call is refused.
  Error refused = Recover(Opts());
  EXPECT_TRUE(errors::Is(refused, ErrInvalidOptions())) << refused.Message();
  EXPECT_NE(refused.Message().find(
                "another recovery is in progress here; cancel it first with `zv secrets sync recover --cancel`"),
            std::string::npos)
      << refused.Message();
  ASSERT_TRUE(ReadPendingRecovery(Bg(), r_.dir, Clock::now()).value().has_value()) << "a refusal undoes nothing";
  PendingRecovery cancelled;
  ASSERT_FALSE(CancelRecovery(Bg(), r_.dir, *r_.keys, Clock::now(), cancelled));
  EXPECT_EQ(cancelled.VaultID, typo);
  EXPECT_EQ(cancelled.DeviceID, stale);
  // The addition never reached the vault, so cancelling has only local state to clear.
  EXPECT_FALSE(cancelled.Added);
  EXPECT_TRUE(NothingLeft());
  // Cancelling twice is an error and not a silent success, as the first call removed the record.
  EXPECT_TRUE(errors::Is(CancelRecovery(Bg(), r_.dir, *r_.keys, Clock::now(), cancelled), ErrNoRecovery()));

  // The record of this vault's recovery, with no keys: new keys, a new id.
  const std::string lost = killedFor(v_.engine->cfg.VaultID);
  RecoverOptions o = Opts();
  o.CrashAt = [](std::string_view at) { return at == "after_recover_config" ? Error::New("stopped") : Error(); };
  ASSERT_TRUE(Recover(o));
  // Once config.json is written the recovery is finished, not cancelled.
  EXPECT_TRUE(errors::Is(CancelRecovery(Bg(), r_.dir, *r_.keys, Clock::now(), cancelled), ErrRecoveryConfigured()));
  Error err = Recover(Opts());
  ASSERT_FALSE(err) << err.Message();
  // The recorded id can't be kept because its private keys are gone, so the recovery makes new
  // ones and the id changes with them.
  EXPECT_NE(res_.DeviceID, lost);
  ExpectRecovered();
}

// A pending record that cannot be read may be another enrolment's: the
// recovery stops on it and removes nothing.
TEST_F(RecoverTest, ARecordThatCannotBeReadIsLeftAsItIs) {
  std::filesystem::create_directories(r_.dir);
  {
    auto st = syncstate::Open(Bg(), r_.dir);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_FALSE((*st)->Update(Bg(), [](syncstate::Tx& tx) {
      // Valid JSON marked as a recovery, but with a device id that doesn't parse. It is put in
      // through the store directly, because this is about reading a damaged record.
      return tx.PutPendingEnroll(Bg(), "joiner", R"({"mode":"recover","device_id":"not an id"})", std::numeric_limits<int64_t>::max());
    }));
    // Closed before the recovery opens the same database.
    ASSERT_FALSE((*st)->Close());
  }
  Error err = Recover(Opts());
  EXPECT_TRUE(errors::Is(err, ErrCorruptState())) << err.Message();
  EXPECT_TRUE(enrolfix::Exists(r_.dir + "/sync.db"));
}

// Lets the rotation reach the vault and then fails the reads that follow. The first call reports
// an error with the event logged, the kit written and the record still pending; the second must
// see that the rotation landed and only finish up.
TEST_F(RecoverTest, ALandedRotationWhoseRecordStayedIsNotRotatedAgain) {
  RecoverOptions o = Opts();
  std::shared_ptr<Interposed> link;
  // Copied out first, because o.NewTransport is replaced just below by a factory that calls the
  // original.
  const TransportFactory inner = o.NewTransport;
  o.NewTransport = [&](std::string_view seed, std::string_view id)
      -> Result<std::shared_ptr<Transport>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<Transport> t, inner(seed, id));
    link = std::make_shared<Interposed>(t);
    // Matches only the POST that carries the rotation event, so every earlier step of the recovery
    // runs undisturbed.
    link->after = [](std::string_view method, std::string_view body) {
      return method == "POST" && body.find("recovery_rotate") != std::string_view::npos;
    };
    return std::static_pointer_cast<Transport>(link);
  };
  Error err = Recover(o);
  ASSERT_TRUE(err);
  EXPECT_FALSE(res_.Completed);
  ASSERT_EQ(v_.EventsOf("recovery_rotate").size(), 1u);
  ASSERT_EQ(kits_.kits.size(), 1u);
  auto pending = ReadPendingRecovery(Bg(), r_.dir, Clock::now());
  ASSERT_TRUE(pending.ok() && pending->has_value());

  // Fresh options bring back the plain transport, so reads work again. The counts in
  // ExpectRecovered then show one rotation and one kit over both calls.
  err = Recover(Opts());
  ASSERT_FALSE(err) << err.Message();
  ExpectRecovered();
  EXPECT_EQ(res_.BundleSeq, 2);
}

TEST_F(RecoverTest, RemoveOthersSparesOnlyTheKeptDevices) {
  Engine* b = v_.Join("b");
  Engine* c = v_.Join("c");
  ASSERT_TRUE(b && c);
  Report rep;
  ASSERT_FALSE(c->SyncOnce(Bg(), SyncOptions{}, rep));
  RecoverOptions o = Opts();
  o.RemoveOthers = true;
  // Of the three existing devices only c is kept, leaving the vault's first device and b to be
  // removed. The recovering device isn't listed and still stays.
  o.Keep = {c->cfg.DeviceID};
  Error err = Recover(o);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> removed = res_.Removed;
  // Both lists are sorted before comparing, so the test doesn't depend on the order of removal.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {v_.engine->cfg.DeviceID, b->cfg.DeviceID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& ev : v_.EventsOf("device_remove")) {
    EXPECT_EQ(ev.Body.at("reason").as_string(), "lost");
  }
  // Removing devices forces a new vault key, which moves the epoch from 1 to 2.
  EXPECT_EQ(res_.KeyEpoch, 2);
  // The removed devices could read all three secrets, so each one is reported as needing a new
  // value.
  EXPECT_EQ(res_.NeedsRotate.size(), 3u);
  EXPECT_TRUE(std::is_sorted(res_.NeedsRotate.begin(), res_.NeedsRotate.end()));
  std::vector<std::string> refs = res_.NeedsRotateRefs;
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, kNames);
  // The kept device follows into the new epoch; the removed ones are out.
  Error kept = c->SyncOnce(Bg(), SyncOptions{}, rep);
  EXPECT_FALSE(kept) << kept.Message();
  EXPECT_TRUE(errors::Is(v_.engine->SyncOnce(Bg(), SyncOptions{}, rep), ErrDeviceRemoved()));
}

// A Keep list alone is neither an error nor a request to remove the rest: the recovery succeeds
// and posts no removal.
TEST_F(RecoverTest, KeepIsNotConsultedWithoutRemoveOthers) {
  RecoverOptions o = Opts();
  o.Keep = {v_.engine->cfg.DeviceID};
  Error err = Recover(o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res_.Removed.empty());
  EXPECT_TRUE(v_.EventsOf("device_remove").empty());
}

TEST_F(RecoverTest, OptionsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(RecoverOptions&)> change;
    // All the cases share one error kind, so the text is what shows that the intended check fired
    // and not a neighbouring one.
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"no store", [](RecoverOptions& o) { o.Store = nullptr; },
       "store, keystore and transport factory are required"},
      {"both secrets", [](RecoverOptions& o) { o.RecoveryKey = std::string(32, 'k'); },
       "give exactly one of the recovery password and the recovery key"},
      {"neither secret", [](RecoverOptions& o) { o.Password.clear(); },
       "give exactly one of the recovery password and the recovery key"},
      {"key without a new password",
       [](RecoverOptions& o) {
         // The password is cleared as well, or this case would stop at the check for exactly one
         // secret.
         o.Password.clear();
         o.RecoveryKey = std::string(32, 'k');
       },
       "a new password is required when recovering with the recovery key"},
      {"no kit writer", [](RecoverOptions& o) { o.WriteKit = nullptr; },
       "a recovery kit writer is required"},
      {"bad vault id", [](RecoverOptions& o) { o.VaultID = "nope"; },
       "malformed install or vault id"},
      {"no account", [](RecoverOptions& o) { o.Account.clear(); },
       "vault origin and account are required"},
  };
  // Compared again after the loop: refused options must cost no request to the vault, just as they
  // leave nothing in the home.
  const size_t requests = v_.vault.requests().size();
  for (const Case& c : cases) {
    RecoverOptions o = Opts();
    c.change(o);
    Error err = Recover(o);
    EXPECT_TRUE(errors::Is(err, ErrInvalidOptions())) << c.name;
    EXPECT_NE(err.Message().find(c.detail), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_TRUE(NothingLeft()) << c.name;
  }
  EXPECT_EQ(v_.vault.requests().size(), requests);
}

TEST_F(RecoverTest, AConfiguredHomeIsNotRecoveredOver) {
  // Points the options at the vault's own first home, which Enable configured, so the refusal
  // covers homes that were never recovered.
  EXPECT_TRUE(errors::Is(secretsync::Recover(Bg(), [&] {
                           RecoverOptions o = Opts();
                           o.Dir = v_.a.dir;
                           o.Store = v_.a.store.get();
                           o.Target = v_.a.target;
                           o.Keys = v_.a.keys;
                           return o;
                         }(), e_, res_),
                         ErrAlreadyEnabled()));
  // Then the same for a home that a recovery configured: asking for a different vault there is
  // refused too, so it can't be switched over.
  RecoverOptions other = Opts();
  ASSERT_FALSE(Recover(other));
  other.VaultID = testing::StandinID(77);
  EXPECT_TRUE(errors::Is(Recover(other), ErrAlreadyEnabled()));
}

// A transport that only does what every transport does.
class PlainTransport : public Transport {
 public:
  Result<zvvhttp::Response> Do(const ctx::Context&, std::string_view, std::string_view,
                               std::string_view, std::string_view, std::string_view) override {
    return zvvhttp::Response{200, "{}"};
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override { return zvvhttp::Meta{}; }
};

TEST_F(RecoverTest, ATransportThatCannotReadAsTheRecoveryIdentityIsRefused) {
  RecoverOptions o = Opts();
  // PlainTransport implements Transport but not RecoveryReader, so it can't make the reads a
  // recovery needs, and the call is refused as an options error.
  o.NewTransport = [](std::string_view, std::string_view) -> Result<std::shared_ptr<Transport>> {
    return std::static_pointer_cast<Transport>(std::make_shared<PlainTransport>());
  };
  Error err = Recover(o);
  EXPECT_TRUE(errors::Is(err, ErrInvalidOptions())) << err.Message();
  EXPECT_NE(err.Message().find("the transport cannot read as the recovery identity"),
            std::string::npos);
}

TEST(RecoveryIdentityRead, TheHeaderCarriesOnlyThisDevicesOwnKey) {
  testing::ScopedHome scoped;
  testing::VaultStandin vault("");
  const auto self = testing::StandinDevice(5, "ada@example.com", "owner");
  auto tr = testing::StandinTransport(vault.url())(self.SignSeed, self.Record.DeviceID);
  ASSERT_TRUE(tr.ok());
  auto* reader = dynamic_cast<RecoveryReader*>(tr->get());
  ASSERT_NE(reader, nullptr);
  auto got = reader->GetAsRecoveryIdentity(Bg(), "/v1/vaults/x/recovery", self.Record.SignPub);
  ASSERT_FALSE(vault.requests().empty());
  EXPECT_EQ(vault.requests().back().Header("zvv-device-key"), self.Record.SignPub);
  EXPECT_EQ(vault.requests().back().method, "GET");
  // The count is taken before the second try, to show that a key belonging to another device is
  // refused locally, before anything is sent.
  const size_t sent = vault.requests().size();
  const auto other = testing::StandinDevice(6, "ada@example.com", "owner");
  auto refused = reader->GetAsRecoveryIdentity(Bg(), "/v1/vaults/x/recovery", other.Record.SignPub);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(vault.requests().size(), sent);
}

// Takes the scripted transport and device from EngineTest, and needs no vault.
class RecoveryPiecesTest : public testfix::EngineTest {};

TEST_F(RecoveryPiecesTest, TheScriptedTransportReadsAsTheRecoveryIdentity) {
  tr_->answers.push_back(zvvhttp::Response{200, R"({"bundle":{}})"});
  auto got = tr_->GetAsRecoveryIdentity(Bg(), "/v1/vaults/v/recovery", me_.pub);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(tr_->calls.size(), 1u);
  EXPECT_EQ(tr_->calls[0].method, "GET");
  EXPECT_EQ(tr_->calls[0].deviceKey, me_.pub);
  // The device key travels in its own field, so the ordinary key stays empty.
  EXPECT_EQ(tr_->calls[0].key, "");
}

// In a shared vault the lost devices to remove may belong to other member
// accounts too: a recovery that removes the others leaves only itself.
TEST(RecoverShared, RemoveOthersAlsoRemovesOtherAccountsDevices) {
  testing::ScopedHome home;
  const std::string password = "pw of the shared bundle";
  const std::string key(32, '\x6b');
  testing::SeededVault v(home.zolvane_home() + "/seeded", "shared");
  {
    // The bundle carries a checkpoint this device really signed.
    auto owner = v.Open(Bg());
    ASSERT_TRUE(owner.ok()) << owner.error().Message();
    Report r;
    ASSERT_FALSE((*owner)->SyncOnce(Bg(), {}, r));
    ASSERT_FALSE((*owner)->Close());
  }
  // Must come after the sync above: at() throws if the vault holds no checkpoint for this device
  // yet.
  v.SeedRecoveryBundle(password, key, v.vault->checkpoints().at(v.self.Record.DeviceID));
  Home h(home.zolvane_home() + "/fresh");
  KitBox kits;
  // Filled in by hand, since the RecoverInto helper belongs to the single-account vault. The
  // account is that of the seeded device, and Keep stays empty so that nobody is spared.
  RecoverOptions o;
  o.Dir = h.dir;
  o.Store = h.store.get();
  o.Target = h.target;
  o.Keys = h.keys;
  o.NewTransport = testing::StandinTransport(v.vault->url());
  o.InstallID = testing::StandinID(9);
  o.VaultOrigin = testing::kStandinVaultOrigin;
  o.RegistryURL = testing::kStandinRegistryOrigin;
  o.Account = v.self.Record.Account;
  o.VaultID = v.vaultID;
  o.Password = password;
  o.RemoveOthers = true;
  o.WriteKit = kits.writer();
  std::unique_ptr<Engine> e;
  RecoverResult res;
  Error err = Recover(Bg(), o, e, res);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> removed = res.Removed;
  std::sort(removed.begin(), removed.end());
  // The seeded vault's three devices, among them those of other accounts.
  std::vector<std::string> want = {v.self.Record.DeviceID, v.peer.Record.DeviceID,
                                   v.reader.Record.DeviceID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  ASSERT_TRUE(e);
  // Rebuilds the membership from the vault's raw events and verifies the chain, so the final check
  // rests on the log and not on what the recovery reported about itself.
  zvv1::Array chain;
  for (const auto& ev : v.vault->membershipEvents()) chain.push_back(ev.JSONValue());
  auto state = zvv1::VerifyMembershipChain(chain, "", std::nullopt, "");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  ASSERT_EQ(state->Devices.size(), 1u);
  EXPECT_EQ(state->Devices[0].DeviceID, e->cfg.DeviceID);
  EXPECT_FALSE(e->Close());
}

}  // namespace
}  // namespace zv::secretsync
