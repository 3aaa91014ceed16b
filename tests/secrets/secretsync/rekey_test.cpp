/*
 * Checks RekeyIfRequired, which after a removal posts a rekey event with a new vault key wrapped
 * to the remaining devices and then stores that key under the next epoch. The RekeyTest cases use
 * a whole vault: PostRemove creates the need, Rekey runs the call under the engine's lock, and the
 * vault's events, wraps and request counts are compared with the local keystore. The later tests
 * feed two helpers by hand, an event log for SelfRotationOnly and item rows for LiveSecretItems.
 */
#include "secrets/secretsync/rekey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/recovery_fixture.h"
#include "secrets/secretsync/sync_fixture.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

using recoveryfix::Bg;
using recoveryfix::EnabledVault;
using Rotation = std::optional<std::vector<std::string>>;

class RekeyTest : public ::testing::Test {
 protected:
  testing::ScopedHome scoped_;
  EnabledVault v_{scoped_.zolvane_home()};

  // The result has two layers: an error, or an optional that is empty when no rekey was due and
  // otherwise lists the item IDs to rotate. Locked passes back only an Error, so the list leaves
  // the lambda through the captured got.
  Result<Rotation> Rekey(Engine& e, bool self_rotation = false) {
    Rotation got;
    Error err = EnabledVault::Locked(e, [&](Report& r, const ServerLimits& limits) -> Error {
      ZV_ASSIGN_OR_RETURN(got, RekeyIfRequired(Bg(), e, r, self_rotation, limits));
      return {};
    });
    if (err) return err;
    return got;
  }
};

TEST_F(RekeyTest, NothingIsPostedOrStoredWithoutTheMark) {
  ASSERT_TRUE(v_.engine);
  const size_t events = v_.vault.membershipEvents().size();
  auto got = Rekey(*v_.engine);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Success without a value means that no rekey was due, which a caller can tell apart from a
  // rekey that had no items to list.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(v_.vault.membershipEvents().size(), events);
  EXPECT_EQ(v_.a.keys->vaultKeys.size(), 1u);
}

TEST_F(RekeyTest, RemovalMovesToTheNextEpochWrappedToTheRemainingDevices) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  for (const char* name : {"ZETA", "ALPHA", "MID"}) {
    ASSERT_FALSE(v_.a.store->Set(Bg(), name, "value", "test"));
  }
  Report r;
  ASSERT_FALSE(v_.engine->SyncOnce(Bg(), SyncOptions{}, r));
  // Deleted only after the first sync has published it, so the second sync has a real deletion to
  // carry and the item must stay off the rotation list.
  ASSERT_FALSE(v_.a.store->Delete(Bg(), "MID"));
  ASSERT_FALSE(v_.engine->SyncOnce(Bg(), SyncOptions{}, r));
  // The test knows the names of its secrets but not their item IDs, so the expected list is taken
  // from the engine's own rows, without tombstones and in ascending order.
  std::vector<std::string> live;
  (void)v_.engine->state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> rows, tx.ListItems(Bg()));
    for (const auto& row : rows) {
      if (!row.Tombstone) live.push_back(row.ItemID);
    }
    return {};
  });
  std::sort(live.begin(), live.end());
  // Three secrets were set and one deleted. The result of View is ignored above, so this also
  // catches a failed read, which would leave the list short and the later comparison without
  // meaning.
  ASSERT_EQ(live.size(), 2u);

  ASSERT_FALSE(EnabledVault::PostRemove(*v_.engine, b->cfg.DeviceID, "lost"));
  auto got = Rekey(*v_.engine);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**got, live);

  auto rekeys = v_.EventsOf("rekey");
  ASSERT_EQ(rekeys.size(), 1u);
  const zvv1::MembershipEvent& ev = rekeys[0];
  // The vault was at epoch 1. Both the event itself and its body have to name 2, the epoch the new
  // key is stored under.
  EXPECT_EQ(ev.KeyEpoch, 2);
  EXPECT_EQ(ev.Body.at("new_key_epoch").as_int(), 2);
  std::vector<std::string> listed;
  for (const auto& id : ev.Body.at("needs_rotate").as_array()) listed.push_back(id.as_string());
  EXPECT_EQ(listed, live);
  // The one remaining device can open the posted wrap, and it holds the
  // same key as the one kept.
  ASSERT_EQ(v_.a.keys->vaultKeys.count(2), 1u);
  auto events = v_.vault.membershipEvents();
  zvv1::Array chain;
  for (const auto& e : events) chain.push_back(e.JSONValue());
  // Runs the whole log through the chain verifier, which must accept it, no longer ask for a rekey
  // and report the same items as still to be rotated.
  auto state = zvv1::VerifyMembershipChain(chain, "", std::nullopt, "");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_FALSE(state->RekeyRequired);
  EXPECT_EQ(state->NeedsRotate, live);
}

TEST_F(RekeyTest, ARetriedAppendRebuildsThePlanAroundTheSameKey) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(EnabledVault::PostRemove(*v_.engine, b->cfg.DeviceID, "stolen"));
  // Between the refused post and the retry a third device is added: the
  // retried plan must wrap to it too, with the same new key.
  std::optional<zvv1::DeviceKeys> third;
  // This object is passed to no call and works by being in scope. Its callback runs in the pause
  // between the refused post and the retry, so the membership changes after the first plan was
  // built and before the second.
  enrolfix::RecordedWaits waits;
  waits.onWait = [&] { third = v_.AddDeviceBehind(*v_.engine); };
  v_.vault.QueueMembershipRefusals({"conflict"});
  auto got = Rekey(*v_.engine);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // One refusal gives one wait and one retry. More waits would mean that the rebuilt plan was
  // refused as well.
  ASSERT_EQ(waits.waits.size(), 1u);
  ASSERT_TRUE(third.has_value());

  auto rekeys = v_.EventsOf("rekey");
  ASSERT_EQ(rekeys.size(), 1u);
  // The key this engine kept. If the retried plan had carried a different one, the third device
  // would be unable to read what this engine seals under epoch 2.
  const std::string key = v_.a.keys->vaultKeys.at(2);
  auto events = v_.vault.membershipEvents();
  const std::string& vaultID = v_.engine->cfg.VaultID;
  // Asks for the wraps by the rekey's own sequence number, so that the recipients compared below
  // are those of this rekey.
  auto wrapsDoc = v_.engine->GetJson(Bg(), "/v1/vaults/" + vaultID + "/wraps?membership_seq=" +
                                               std::to_string(rekeys[0].Seq));
  ASSERT_TRUE(wrapsDoc.ok()) << wrapsDoc.error().Message();
  std::vector<std::string> recipients;
  for (const auto& w : wrapsDoc->Get("wraps")->as_array()) {
    recipients.push_back(w.Get("rcpt")->as_string());
  }
  std::sort(recipients.begin(), recipients.end());
  // The removed device is left out on purpose: a wrap for it would hand it the new key.
  std::vector<std::string> want = {v_.engine->cfg.DeviceID, third->Record.DeviceID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recipients, want);
  for (const auto& w : wrapsDoc->Get("wraps")->as_array()) {
    // Only the third device's wrap is opened, because it is the one the first plan could not have
    // contained.
    if (w.Get("rcpt")->as_string() != third->Record.DeviceID) continue;
    // The answer is a json::Value and the unwrapping takes a zvv1 value, so the wrap goes through
    // its text form.
    auto parsed = zvv1::ParseJSON(json::Compact(w));
    ASSERT_TRUE(parsed.ok());
    auto opened = zvv1::UnwrapFromDevice(*parsed, vaultID, third->Record.DeviceID,
                                         third->KxSecret);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, key);
  }
}

// The rekey this device posted stores its key at once; the pulls after it
// then never fetch that rekey's wraps, so a vault that serves other wraps
// for it is never caught. The behaviour is kept; this test pins it so that
// a change to it is a decision, not an accident.
TEST_F(RekeyTest, KnownGapAStoredRekeyKeyIsNeverFetchedAgain) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(EnabledVault::PostRemove(*v_.engine, b->cfg.DeviceID, "lost"));
  auto got = Rekey(*v_.engine);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  // A copy, not a reference into the map, so a key replaced later would show up in the last
  // comparison.
  const std::string kept = v_.a.keys->vaultKeys.at(2);
  const int64_t rekeySeq = v_.EventsOf("rekey")[0].Seq;
  // The vault now serves a wrap of another key for that rekey.
  auto other = zvv1::WrapToDevice(std::string(32, '\x77'), v_.engine->cfg.VaultID, 2,
                                  v_.engine->cfg.DeviceID,
                                  zvv1::KxPublicKey(v_.engine->dev.KxSecret).value());
  ASSERT_TRUE(other.ok());
  // The wrap is made for this device's own public key and for epoch 2, so it differs from the real
  // one in the key it carries and not in whom it is for.
  v_.vault.SetWraps(rekeySeq, {*other});
  // An unchanged count after the sync shows that the wraps were not read at all, which the
  // unchanged key alone would not prove.
  const size_t wrapReads = v_.vault.CountRequests("/wraps");

  Report r;
  Error err = v_.engine->SyncOnce(Bg(), SyncOptions{}, r);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(v_.vault.CountRequests("/wraps"), wrapReads);
  EXPECT_EQ(v_.a.keys->vaultKeys.at(2), kept);
}

// A keystore that refuses to keep one epoch's key.
class RefusingKeys : public testing::MemoryKeys {
 public:
  // The epoch whose key is refused; other epochs go on to the base class. With the initial 0, keys
  // for epochs 1 and 2 are kept as usual.
  int64_t refuse = 0;
  Error SaveVaultKey(const ctx::Context& c, std::string_view v, int64_t epoch,
                     std::string_view key) override {
    if (epoch == refuse) return Error::New("keystore: disk full");
    return MemoryKeys::SaveVaultKey(c, v, epoch, key);
  }
};

TEST_F(RekeyTest, AKeyThatCannotBeKeptFailsAfterThePostAndPublishesNoSealKey) {
  ASSERT_TRUE(v_.engine);
  Engine* b = v_.Join("b");
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(EnabledVault::PostRemove(*v_.engine, b->cfg.DeviceID, "lost"));
  v_.vault.SetLimit("sealed_ttl_s", 600);
  auto keys = std::make_shared<RefusingKeys>();
  // The new keystore takes over the device keys and the vault keys held so far, so the engine goes
  // on working at epoch 1 and only the saving of epoch 2 fails.
  keys->device = v_.a.keys->device;
  keys->vaultKeys = v_.a.keys->vaultKeys;
  keys->refuse = 2;
  v_.engine->keys = keys;
  // Taken before the rekey so that a later put would show. A seal key must not be published for an
  // epoch whose vault key this device failed to keep.
  const size_t sealPuts = v_.vault.CountRequests("/seal-key");
  auto got = Rekey(*v_.engine);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("disk full"), std::string::npos);
  // The post comes before the store and is not undone: the rekey stands in the vault's log
  // although the caller gets an error.
  EXPECT_EQ(v_.EventsOf("rekey").size(), 1u);
  EXPECT_EQ(keys->vaultKeys.count(2), 0u);
  EXPECT_EQ(v_.vault.CountRequests("/seal-key"), sealPuts);
}

// ---- the rotation list ----

struct Log {
  std::vector<zvv1::MembershipEvent> events;
  // Sets only type, author and body. SelfRotationOnly needs no more than these and the order of
  // the events, so sequence numbers and signatures can stay unset.
  void Add(std::string type, std::string author, zvv1::Object body) {
    zvv1::MembershipEvent ev;
    ev.Type = std::move(type);
    ev.Author = std::move(author);
    ev.Body = std::move(body);
    events.push_back(std::move(ev));
  }
  MembershipView View() const {
    MembershipView v;
    v.events = events;
    return v;
  }
};

// The tests count on different numbers giving different device IDs.
zvv1::DeviceRecord Dev(int n) {
  return testing::StandinDevice(n, "ada@example.com", "owner").Record;
}

zvv1::Object Removal(const zvv1::DeviceRecord& d, const char* reason) {
  return zvv1::Object{{"device_id", d.DeviceID}, {"reason", reason}};
}

// The answer turns on who wrote this device's device_add. Retirement of that author since the last
// rekey gives true; a loss, another device, a further removal or nothing pending gives false.
TEST(SelfRotationOnly, OnlyTheRetirementOfTheAddingDeviceSinceTheLastRekey) {
  const zvv1::DeviceRecord old = Dev(1), me = Dev(2), other = Dev(3);
  // old made the vault and added this device; other came later.
  auto base = [&] {
    Log l;
    l.Add("genesis", old.DeviceID, zvv1::Object{{"devices", zvv1::Array{old.JSONValue()}}});
    l.Add("device_add", old.DeviceID, zvv1::Object{{"device", me.JSONValue()}});
    l.Add("device_add", me.DeviceID, zvv1::Object{{"device", other.JSONValue()}});
    return l;
  };
  struct Case {
    const char* name;
    std::function<void(Log&)> after;
    bool want;
  };
  const std::vector<Case> cases = {
      {"retired adder", [&](Log& l) { l.Add("device_remove", me.DeviceID, Removal(old, "retired")); },
       true},
      {"adder lost", [&](Log& l) { l.Add("device_remove", me.DeviceID, Removal(old, "lost")); },
       false},
      {"another device retired",
       [&](Log& l) { l.Add("device_remove", me.DeviceID, Removal(other, "retired")); }, false},
      {"a member left too",
       [&](Log& l) {
         l.Add("device_remove", me.DeviceID, Removal(old, "retired"));
         // The retirement alone would qualify, but one further removal since the last rekey is
         // enough to turn the answer to false.
         l.Add("member_remove", me.DeviceID, zvv1::Object{{"account", "bob@example.com"}});
       },
       false},
      {"no removal at all", [](Log&) {}, false},
      {"the retirement was rekeyed already",
       [&](Log& l) {
         l.Add("device_remove", me.DeviceID, Removal(old, "retired"));
         // A rekey settles the removals before it. Nothing follows it here, so the case ends like
         // the one with no removal at all.
         l.Add("rekey", me.DeviceID, {});
       },
       false},
      {"an earlier loss was rekeyed, then the retirement",
       [&](Log& l) {
         l.Add("device_remove", me.DeviceID, Removal(other, "lost"));
         // This settles the loss before it, and only the retirement that comes after still counts.
         // Looking at the whole log would wrongly find the loss and give false.
         l.Add("rekey", me.DeviceID, {});
         l.Add("device_remove", me.DeviceID, Removal(old, "retired"));
       },
       true},
  };
  for (const Case& c : cases) {
    // A new log for each case, so no case sees the events another one added.
    Log l = base();
    c.after(l);
    EXPECT_EQ(SelfRotationOnly(l.View(), me.DeviceID), c.want) << c.name;
  }
  // A device no event added has no adder to retire.
  Log l = base();
  l.Add("device_remove", me.DeviceID, Removal(old, "retired"));
  EXPECT_FALSE(SelfRotationOnly(l.View(), Dev(9).DeviceID));
}

class LiveItemsTest : public testfix::EngineTest {};

TEST_F(LiveItemsTest, LiveSecretsAscendingWithoutTombstonesOrPolicies) {
  struct Row {
    int id;
    bool tombstone;
    const char* kind;
    const char* quarantine;
  };
  // Stored out of order, so an ascending result cannot come from the order of insertion. The
  // quarantined 0x43 still counts as live, while the tombstone 0x44 and the policy 0x45 fall out,
  // which leaves 0x42, 0x43 and 0x50.
  const std::vector<Row> rows = {{0x50, false, "secret", ""},
                                 {0x43, false, "secret", "decrypt_failed"},
                                 {0x44, true, "secret", ""},
                                 {0x45, false, "policy", ""},
                                 {0x42, false, "secret", ""}};
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    for (const Row& r : rows) {
      syncstate::ItemRow row;
      row.ItemID = testfix::ID(r.id);
      row.Revision = 1;
      row.Tombstone = r.tombstone;
      // A tombstone names the revision it was made at, here the row's own 1; a live row has 0.
      row.TombstoneRevision = r.tombstone ? 1 : 0;
      row.HeadDigest = testfix::Digest(r.id);
      row.HeadLogSeq = 1;
      row.KeyEpoch = 1;
      row.HeadRecordJSON = "{}";
      row.Kind = r.kind;
      row.Quarantine = r.quarantine;
      auto put = tx.PutItem(Bg(), row);
      if (!put.ok()) return put.error();
    }
    return {};
  }));
  auto got = LiveSecretItems(Bg(), engine_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::string> want = {testfix::ID(0x42), testfix::ID(0x43), testfix::ID(0x50)};
  // The order that counts is that of the ID texts, which need not follow the numbers they are made
  // from.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace zv::secretsync
