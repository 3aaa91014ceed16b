// Device removal, member removal and device key rotation run whole against
// a seeded stand-in vault with a recovery bundle: what is posted, in which
// order, and what a resume from each durable point does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/members.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using enrolfix::Bg;

// The seeded bundle and the default options share these two secrets, so a test that wants a
// refusal must replace one of them.
const std::string kPassword = "pw for the bundle";
const std::string kRecoveryKey(32, '\x6b');

// Body of the crashAt hook: it fails at the wanted point and lets the others pass. What was posted
// or stored before that point stays, as after a real stop.
Error StopAt(std::string_view want, std::string_view point) {
  return point == want ? Error::New(std::string("stopped at ") + std::string(point)) : Error();
}

class RemovalFlow : public ::testing::Test {
 protected:
  // Each start (a case of a table) gets a home and vault of its own.
  void Start(const std::string& kind = "shared", int items = 2) {
    // The old engine has to be closed before its vault is replaced below.
    if (e_) {
      EXPECT_FALSE(e_->Close());
      e_.reset();
    }
    // The counter gives each round its own directory, /r0, then /r1, so nothing stored by an
    // earlier case leaks into the next.
    v_ = std::make_unique<testing::SeededVault>(
        home_.zolvane_home() + "/r" + std::to_string(round_++), kind);
    v_->SeedRecoveryBundle(kPassword, kRecoveryKey);
    if (items > 0) v_->SeedItems(items);
    Reopen();
    Report r;
    // Without this sync the flows would have no local secrets to name in NeedsRotateRefs.
    ASSERT_FALSE(e_->SyncOnce(Bg(), {}, r));
  }
  // Keeps the vault and opens a new engine on it, so stored state carries over while anything set
  // on the old engine, such as crashAt, is gone.
  void Reopen() {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
    auto e = v_->Open(Bg());
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  // Valid options for a removal that keeps the current recovery key; tests spoil one field at a
  // time.
  RemoveOptions Remove(const std::string& id, const std::string& reason = "lost") const {
    RemoveOptions o;
    o.DeviceID = id;
    o.Reason = reason;
    o.Password = kPassword;
    o.RecoveryKey = kRecoveryKey;
    return o;
  }
  // The device id is empty, as a resume finds the pending removal itself; the leftover reason is
  // not looked at.
  RemoveOptions Resume() const {
    RemoveOptions o = Remove("");
    o.Resume = true;
    return o;
  }
  // Filters the vault's own log, in posting order, so a count of 1 proves that a resume did not
  // post the event twice.
  std::vector<zvv1::MembershipEvent> Posted(const std::string& type) const {
    std::vector<zvv1::MembershipEvent> out;
    for (const auto& ev : v_->vault->membershipEvents()) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }
  // Sorted, because the rekey event lists its item ids in sorted order.
  std::vector<std::string> SeededIDs() const {
    std::vector<std::string> ids;
    for (const auto& [id, rev] : v_->revisions) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> SeededNames() const {
    std::vector<std::string> names;
    for (const auto& id : SeededIDs()) names.push_back(testing::SeededVault::SeedName(id));
    // Sorted again as names, since the order of the ids need not be the order of the names made
    // from them.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The epochs whose keys the vault's bundle holds, opened with the
  // password.
  std::vector<int64_t> BundleEpochs(int64_t* seq = nullptr) const {
    std::vector<int64_t> out;
    auto held = v_->vault->recoveryBundle();
    if (!held) return out;
    auto doc = zvv1::ParseJSON(*held);
    if (!doc.ok()) return out;
    auto opened = zvv1::OpenRecoveryBundle(*doc, v_->vaultID, kPassword, std::nullopt, 0, "");
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    if (!opened.ok()) return out;
    for (const auto& [epoch, key] : opened->VaultKeys) out.push_back(epoch);
    if (seq != nullptr) *seq = opened->BundleSeq;
    return out;
  }
  // Counts requests by method and path ending, with the query cut off. The size test must come
  // before the compare, because the unsigned subtraction would wrap on a path shorter than the
  // suffix.
  size_t CountPath(const std::string& method, const std::string& suffix) const {
    size_t n = 0;
    for (const auto& r : v_->vault->requests()) {
      const std::string path = r.path.substr(0, r.path.find('?'));
      n += r.method == method && path.size() >= suffix.size() &&
                   path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0
               ? 1
               : 0;
    }
    return n;
  }

  // Members are destroyed in reverse order: the engine goes before the vault, and the vault before
  // the home directory it lives in.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> v_;
  std::unique_ptr<Engine> e_;
  enrolfix::RecordedWaits waits_;
  int round_ = 0;
};

TEST_F(RemovalFlow, RemoveDeviceFencesRekeysAndReseals) {
  Start();
  // Taken before the removal, since the fence must record the length of the item log at that
  // moment.
  const int64_t log_seq = static_cast<int64_t>(v_->vault->entries().size());
  RemoveResult res;
  ASSERT_FALSE(RemoveDevice(Bg(), *e_, Remove(v_->peer.Record.DeviceID, "stolen"), res));
  EXPECT_EQ(res.DeviceID, v_->peer.Record.DeviceID);
  EXPECT_EQ(res.Account, "");
  // The seeded vault is at epoch 1, and one removal makes exactly one rekey.
  EXPECT_EQ(res.KeyEpoch, 2);
  EXPECT_EQ(res.NeedsRotate, SeededIDs());
  EXPECT_EQ(res.NeedsRotateRefs, SeededNames());
  EXPECT_FALSE(res.KitWritten);

  // The fence, then the rekey, in this order, once each.
  const auto events = v_->vault->membershipEvents();
  ASSERT_GE(events.size(), 2u);
  // Counted from the end, because the log already holds the events of the seeding.
  const auto& fence = events[events.size() - 2];
  const auto& rekey = events.back();
  ASSERT_EQ(fence.Type, "device_remove");
  EXPECT_EQ(fence.Author, v_->self.Record.DeviceID);
  EXPECT_EQ(fence.Body.at("device_id").as_string(), v_->peer.Record.DeviceID);
  EXPECT_EQ(fence.Body.at("reason").as_string(), "stolen");
  // Sequence and head together pin the fence to one exact state of the log: its length and its
  // last entry.
  EXPECT_EQ(fence.Body.at("log_fence").as_int(), log_seq);
  EXPECT_EQ(fence.Body.at("log_head").as_string(), v_->vault->entries().back().head);
  ASSERT_EQ(rekey.Type, "rekey");
  std::vector<std::string> listed;
  for (const auto& id : rekey.Body.at("needs_rotate").as_array()) listed.push_back(id.as_string());
  EXPECT_EQ(listed, SeededIDs()) << "sorted item ids";
  EXPECT_EQ(Posted("device_remove").size(), 1u);

  // The bundle was resealed with the new epoch's key.
  int64_t seq = 0;
  // The old epoch's key stays in the bundle beside the new one, so a reseal adds a key and drops
  // none.
  EXPECT_EQ(BundleEpochs(&seq), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(res.BundleSeq, seq);
  EXPECT_EQ(seq, 2);

  // Nothing is owed any more.
  RemoveResult again;
  EXPECT_TRUE(errors::Is(RemoveDevice(Bg(), *e_, Resume(), again), ErrNothingToResume()));
}

TEST_F(RemovalFlow, RefsNameOnlyLocalSecrets) {
  Start("shared", 3);
  // One synced secret is gone from this device's store: its item is still
  // listed, its name is not.
  const std::vector<std::string> names = SeededNames();
  // Deleted after the sync, so the item exists in the vault but has no local entry. NeedsRotate
  // stays complete with three ids, while the refs hold two names: the two lists cannot be paired
  // by index.
  ASSERT_FALSE(v_->store->Delete(Bg(), names[1]));
  RemoveResult res;
  ASSERT_FALSE(RemoveDevice(Bg(), *e_, Remove(v_->reader.Record.DeviceID), res));
  EXPECT_EQ(res.NeedsRotate.size(), 3u);
  EXPECT_EQ(res.NeedsRotateRefs, (std::vector<std::string>{names[0], names[2]}));
}

// Wrong secrets are found out before the fence is posted. Were the fence sent first, the vault
// would be left with a removal whose bundle these secrets cannot reseal.
TEST_F(RemovalFlow, RefusedBeforeAnythingIsPosted) {
  Start();
  struct Case {
    std::string name;
    RemoveOptions o;
    // The error accessors return references, so a table row can keep the address and compare with
    // errors::Is.
    const Error* want;
  };
  RemoveOptions wrong_pw = Remove(v_->peer.Record.DeviceID);
  wrong_pw.Password = "not it";
  RemoveOptions wrong_key = Remove(v_->peer.Record.DeviceID);
  wrong_key.RecoveryKey = std::string(32, '\x01');
  const std::vector<Case> cases = {
      {"itself", Remove(v_->self.Record.DeviceID), &ErrCannotRemoveSelf()},
      {"unknown", Remove(testing::StandinID(90)), &ErrNoSuchDevice()},
      {"wrong password", wrong_pw, &ErrRecoverySecretWrong()},
      {"wrong recovery key", wrong_key, &ErrRecoverySecretWrong()},
      {"nothing to resume", Resume(), &ErrNothingToResume()},
  };
  // One vault serves all the rows, which works only because a refusal leaves the log as it was;
  // each row is held to this same count.
  const size_t events = v_->vault->membershipEvents().size();
  for (const Case& c : cases) {
    RemoveResult res;
    Error err = RemoveDevice(Bg(), *e_, c.o, res);
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.name << ": " << err.Message();
    EXPECT_EQ(v_->vault->membershipEvents().size(), events) << c.name;
    EXPECT_EQ(CountPath("PUT", "/recovery"), 0u) << c.name;
  }
}

// A removal stopped at each durable point is finished by a resume, which
// posts no second event and ends with the bundle holding the new key.
TEST_F(RemovalFlow, ResumeFromEachDurablePoint) {
  // The points follow the order of the flow. At the first, only the fence is in the log; at the
  // second, the rekey is too; at the third, the resealed bundle waits to be sent.
  for (const char* point : {"after_remove_posted", "after_rekey_posted", "after_bundle_queued"}) {
    Start();
    const std::string peer = v_->peer.Record.DeviceID;
    e_->crashAt = [point](std::string_view p) { return StopAt(point, p); };
    RemoveResult first;
    ASSERT_TRUE(RemoveDevice(Bg(), *e_, Remove(peer), first)) << point;
    // The hook must go before the resume, which would otherwise stop again on reaching the same
    // point.
    e_->crashAt = nullptr;
    RemoveResult res;
    Error err = RemoveDevice(Bg(), *e_, Resume(), res);
    ASSERT_FALSE(err) << point << ": " << err.Message();
    EXPECT_EQ(res.DeviceID, peer) << point;
    // Still 2 and not 3: a resume after the rekey takes up the epoch already made instead of
    // making another.
    EXPECT_EQ(res.KeyEpoch, 2) << point;
    EXPECT_EQ(res.NeedsRotate, SeededIDs()) << point << ": read back from the rekey";
    EXPECT_EQ(Posted("device_remove").size(), 1u) << point;
    EXPECT_EQ(Posted("rekey").size(), 1u) << point;
    EXPECT_EQ(BundleEpochs(), (std::vector<int64_t>{1, 2})) << point;
    // One bundle upload in all: a queued reseal is sent, not sealed again.
    EXPECT_EQ(CountPath("PUT", "/recovery"), 1u) << point;
    EXPECT_EQ(res.BundleSeq, 2) << point;
    RemoveResult done;
    EXPECT_TRUE(errors::Is(RemoveDevice(Bg(), *e_, Resume(), done), ErrNothingToResume())) << point;
  }
}

// Naming the device again works like a resume, though the log already counts it as removed. The
// second call's reason, "compromised", has no effect, because the fence with "lost" is already
// posted and no other is sent.
TEST_F(RemovalFlow, NamingAnAlreadyRemovedDeviceFinishesItsRemoval) {
  Start();
  const std::string peer = v_->peer.Record.DeviceID;
  e_->crashAt = [](std::string_view p) { return StopAt("after_remove_posted", p); };
  RemoveResult first;
  ASSERT_TRUE(RemoveDevice(Bg(), *e_, Remove(peer), first));
  e_->crashAt = nullptr;
  RemoveResult res;
  ASSERT_FALSE(RemoveDevice(Bg(), *e_, Remove(peer, "compromised"), res));
  EXPECT_EQ(Posted("device_remove").size(), 1u);
  EXPECT_EQ(Posted("device_remove")[0].Body.at("reason").as_string(), "lost");
  EXPECT_EQ(Posted("rekey").size(), 1u);
}

TEST_F(RemovalFlow, NewRecoveryKeyRotatesTheBundleAndHandsTheKitOut) {
  Start();
  std::vector<RecoveryKit> kits;
  RemoveOptions o = Remove(v_->peer.Record.DeviceID);
  // The current key must be cleared: options that give a key and also ask for a new one are
  // refused.
  o.RecoveryKey.reset();
  o.NewRecoveryKey = true;
  // Captures kits by reference and is copied into the second options below, so kits has to outlive
  // both calls.
  o.WriteKit = [&](const RecoveryKit& k) {
    kits.push_back(k);
    return Error();
  };
  RemoveResult res;
  ASSERT_FALSE(RemoveDevice(Bg(), *e_, o, res));
  EXPECT_TRUE(res.KitWritten);
  ASSERT_EQ(kits.size(), 1u);
  EXPECT_EQ(Posted("recovery_rotate").size(), 1u);
  EXPECT_EQ(BundleEpochs(), (std::vector<int64_t>{1, 2}));

  // Nothing owed, but a new key asked for: rotated again, no removal
  // reported.
  RemoveOptions again = o;
  again.DeviceID.clear();
  again.Resume = true;
  RemoveResult more;
  ASSERT_FALSE(RemoveDevice(Bg(), *e_, again, more));
  EXPECT_EQ(more.DeviceID, "");
  EXPECT_TRUE(more.NeedsRotate.empty());
  EXPECT_TRUE(more.KitWritten);
  EXPECT_EQ(kits.size(), 2u);
  EXPECT_EQ(Posted("device_remove").size(), 1u);
}

// Removing an account also removes its devices, here bob's single reader device. The stop comes
// after member_remove is posted but before the rekey, so the second call must finish the work
// without a second event.
TEST_F(RemovalFlow, MemberRemovalTakesTheAccountsDevicesAndResumes) {
  Start();
  const std::string reader = v_->reader.Record.DeviceID;
  RemoveMemberOptions o;
  o.Account = "bob@example.com";
  o.Password = kPassword;
  o.RecoveryKey = kRecoveryKey;
  e_->crashAt = [](std::string_view p) { return StopAt("after_remove_posted", p); };
  RemoveMemberResult first;
  ASSERT_TRUE(RemoveMember(Bg(), *e_, o, first));
  e_->crashAt = nullptr;
  ASSERT_EQ(Posted("member_remove").size(), 1u);

  // The landed removal is resumed by naming the account again.
  RemoveMemberResult res;
  Error err = RemoveMember(Bg(), *e_, o, res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Account, "bob@example.com");
  // The devices are still reported on the resumed call, when the account has already left the
  // log's member list.
  EXPECT_EQ(res.DeviceIDs, std::vector<std::string>{reader});
  EXPECT_EQ(res.KeyEpoch, 2);
  EXPECT_EQ(res.NeedsRotate, SeededIDs());
  EXPECT_EQ(Posted("member_remove").size(), 1u);
  EXPECT_EQ(Posted("rekey").size(), 1u);
  auto members = Members(Bg(), *e_);
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(members->Members.size(), 1u);

  // The account is cleared and Resume set, so this asks for any pending member removal and finds
  // none.
  RemoveMemberOptions resume = o;
  resume.Account.clear();
  resume.Resume = true;
  RemoveMemberResult done;
  EXPECT_TRUE(errors::Is(RemoveMember(Bg(), *e_, resume, done), ErrNothingToResume()));
}

TEST_F(RemovalFlow, MemberRemovalRefusals) {
  struct Case {
    std::string kind;
    std::string account;
    const Error* want;
  };
  // One row for each refusal: a vault that is not shared, the caller's own account, and an account
  // that is no member.
  const std::vector<Case> cases = {
      {"personal", "bob@example.com", &ErrNotShared()},
      {"shared", "ada@example.com", &ErrCannotRemoveOwnAccount()},
      {"shared", "carol@example.com", &ErrNotMember()},
  };
  for (const Case& c : cases) {
    // Each row needs a vault of its own kind; no items are seeded because the refusal comes before
    // any would matter.
    Start(c.kind, 0);
    RemoveMemberOptions o;
    o.Account = c.account;
    o.Password = kPassword;
    o.RecoveryKey = kRecoveryKey;
    RemoveMemberResult res;
    Error err = RemoveMember(Bg(), *e_, o, res);
    EXPECT_TRUE(errors::Is(err, *c.want)) << c.account << ": " << err.Message();
    EXPECT_TRUE(Posted("member_remove").empty());
  }
}

// Adds a second key store, where the new identity's keys wait until the rotation is finished. The
// flow ends by removing the old device, so the removal helpers and stop points apply here too.
class RotationFlow : public RemovalFlow {
 protected:
  RotateDeviceOptions Rotate() {
    RotateDeviceOptions o;
    // Shared with the fixture, so a test can look inside after the call, and a later resume finds
    // the keys that the stopped call staged.
    o.Staging = staging_;
    o.NewTransport = testing::StandinTransport(v_->vault->url());
    o.Password = kPassword;
    o.RecoveryKey = kRecoveryKey;
    return o;
  }
  std::shared_ptr<testing::MemoryKeys> staging_ = std::make_shared<testing::MemoryKeys>();
};

TEST_F(RotationFlow, RotationKeepsLocalKeyAndLabelAndRotatesNothing) {
  Start();
  const std::string old_id = v_->self.Record.DeviceID;
  // Copied before the call, because the rotation replaces the identity held in e_->dev while this
  // value must survive unchanged.
  const std::string lsk = e_->dev.LSK;
  // The label is stored under the old device id; the check further down expects it under the new
  // one.
  ASSERT_FALSE(e_->state->Update(
      Bg(), [&](syncstate::Tx& tx) { return tx.SetDeviceLabel(Bg(), old_id, "desk"); }));
  RotateDeviceResult res;
  Error err = RotateDevice(Bg(), *e_, Rotate(), res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.OldDeviceID, old_id);
  EXPECT_NE(res.DeviceID, old_id);
  EXPECT_EQ(res.KeyEpoch, 2);
  EXPECT_TRUE(res.NeedsRotate.empty()) << "only this device's own old keys left";
  EXPECT_TRUE(res.NeedsRotateRefs.empty());
  EXPECT_EQ(e_->dev.LSK, lsk);
  // Checked in the key store as well as in the engine, since the next open reads the stored keys.
  EXPECT_EQ(v_->keys->device->LSK, lsk);
  EXPECT_FALSE(staging_->device.has_value()) << "staging cleared";
  auto cfg = ReadConfig(v_->syncDir);
  ASSERT_TRUE(cfg.ok() && cfg->has_value());
  EXPECT_EQ((*cfg)->DeviceID, res.DeviceID);
  std::map<std::string, std::string> labels;
  ASSERT_FALSE(e_->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(labels, tx.DeviceLabels(Bg()));
    return {};
  }));
  // A missing label would be created here as empty text by the map and so fail the comparison.
  EXPECT_EQ(labels[res.DeviceID], "desk");

  const auto removed = Posted("device_remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Author, res.DeviceID) << "the new identity retires the old";
  EXPECT_EQ(removed[0].Body.at("reason").as_string(), "retired");
  ASSERT_EQ(Posted("rekey").size(), 1u);
  // The rekey is posted even though its list is empty: the epoch moves on, but no secret has to be
  // changed at its source.
  EXPECT_TRUE(Posted("rekey")[0].Body.at("needs_rotate").as_array().empty());
  EXPECT_EQ(BundleEpochs(), (std::vector<int64_t>{1, 2}));
  // Local MACs made under the old identity still find the secrets.
  auto refs = RefsOfItems(Bg(), *e_, SeededIDs());
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(*refs, SeededNames());
}

// The first two points belong to the rotation, the last two to the removal of the old device that
// ends it. From each of them the resume must finish with one add, one removal and one rekey in the
// log.
TEST_F(RotationFlow, ResumeFromEachPhase) {
  for (const char* point :
       {"after_rotate_add", "after_rotate_switch", "after_remove_posted", "after_rekey_posted"}) {
    Start();
    e_->crashAt = [point](std::string_view p) { return StopAt(point, p); };
    RotateDeviceResult first;
    ASSERT_TRUE(RotateDevice(Bg(), *e_, Rotate(), first)) << point;
    e_->crashAt = nullptr;
    RotateDeviceResult res;
    // Without Resume, a half-done rotation is refused instead of a second identity being started
    // beside the first.
    EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, Rotate(), res), ErrRotationStopped())) << point;
    // Only a stop at the switch needs the repair. It runs with the engine closed, on the sync
    // directory and both key stores, before the vault is opened again. The reset matters because
    // Reopen would otherwise close the engine a second time.
    if (std::string_view(point) == "after_rotate_switch") {
      ASSERT_FALSE(e_->Close());
      e_.reset();
      ASSERT_FALSE(RepairRotation(Bg(), v_->syncDir, *v_->keys, *staging_));
      Reopen();
    }
    RotateDeviceOptions o = Rotate();
    o.Resume = true;
    Error err = RotateDevice(Bg(), *e_, o, res);
    ASSERT_FALSE(err) << point << ": " << err.Message();
    // The fixture's self record is the seeded identity and does not follow the rotation, so it
    // still names the old device.
    EXPECT_EQ(res.OldDeviceID, v_->self.Record.DeviceID) << point;
    EXPECT_TRUE(res.NeedsRotate.empty()) << point;
    // A single add shows that the resume went on with the staged keys and did not make another new
    // device.
    EXPECT_EQ(Posted("device_add").size(), 1u) << point;
    EXPECT_EQ(Posted("device_remove").size(), 1u) << point;
    EXPECT_EQ(Posted("rekey").size(), 1u) << point;
    EXPECT_FALSE(staging_->device.has_value()) << point;
    RotateDeviceResult done;
    EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, o, done), ErrNothingToResume())) << point;
    // The next round has a new vault and must not see key material staged for this one.
    staging_ = std::make_shared<testing::MemoryKeys>();
  }
}

TEST_F(RotationFlow, LeftoverStagingCopyIsDeletedFirst) {
  Start();
  RotateDeviceResult res;
  ASSERT_FALSE(RotateDevice(Bg(), *e_, Rotate(), res));
  // A finished rotation's copy left behind, as after a stop before the
  // clearing.
  staging_->device = *v_->keys->device;
  RotateDeviceOptions o = Rotate();
  o.Resume = true;
  RotateDeviceResult again;
  EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, o, again), ErrNothingToResume()));
  EXPECT_FALSE(staging_->device.has_value());
  EXPECT_EQ(Posted("device_add").size(), 1u);
}

TEST_F(RotationFlow, UnsentItemChangesStopTheRotationBeforeTheAdd) {
  Start("shared", 1);
  const std::string item = SeededIDs()[0];
  // Writes the row straight into the outbox, so an item change is waiting when the rotation
  // begins.
  Error queued = e_->state->Update(Bg(), [&](syncstate::Tx& tx) -> Error {
    syncstate::OutboxRow row;
    row.Kind = "item";
    row.ItemID = item;
    row.Method = "PUT";
    row.Path = "/v1/vaults/" + v_->vaultID + "/items/" + item;
    row.Body = "{}";
    row.IdempotencyKey = "item." + testing::StandinID(40);
    row.RecordDigest = zvv1::B64Encode(std::string(32, 'd'));
    row.CreatedAtMS = 1;
    auto id = tx.EnqueueOutbox(Bg(), row);
    // The enqueue yields a row id or an error; the transaction wants only the error, so the id is
    // dropped.
    return id.ok() ? Error() : id.error();
  });
  ASSERT_FALSE(queued) << queued.Message();
  RotateDeviceResult res;
  EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, Rotate(), res), ErrUnsentItems()));
  EXPECT_TRUE(Posted("device_add").empty());
  // Refused before new keys are made: a later call starts afresh.
  EXPECT_FALSE(staging_->device.has_value());
}

TEST_F(RotationFlow, OptionsAreChecked) {
  Start("shared", 0);
  RotateDeviceOptions o = Rotate();
  o.Staging.reset();
  RotateDeviceResult res;
  EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, o, res), ErrInvalidOptions()));
  // Built afresh, so that the empty password is the only thing wrong in the second call.
  o = Rotate();
  o.Password.clear();
  EXPECT_TRUE(errors::Is(RotateDevice(Bg(), *e_, o, res), ErrInvalidOptions()));
  EXPECT_TRUE(Posted("device_add").empty());
}

}  // namespace
}  // namespace zv::secretsync
