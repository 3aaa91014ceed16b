// The enqueue step: which item and base each detected change is sealed
// onto, what it writes to the local map, and that the step writes all of it
// or nothing.
#include "secrets/secretsync/outbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvv1/readers.h"
#include "sync_fixture.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

const std::string kItem = ID(0x41);
const std::string kOther = ID(0x42);

// Each test body is a class derived from Enqueue, and the table lambdas reach the fixture through
// an Enqueue&. C++ refuses protected access by that route, so the members are public and Write is
// re-exported.
class Enqueue : public EngineTest {
 public:
  using EngineTest::Write;
  void SetUp() override {
    EngineTest::SetUp();
    // The epoch in the state must have its key in vks. Emptying vks while the epoch stays 1 is how
    // a later case gets ErrVaultKeyMissing.
    ps_.mv.state.KeyEpoch = 1;
    ps_.vks[1] = kKeyE1;
    // These limits are wide enough for ordinary records, and tests that need a refusal lower one
    // of them after SetUp.
    limits_.request_body_max_bytes = 262144;
    limits_.envelope_max_bytes = 131072;
  }

  // A change of secret ref, mapped to item at synced revision when given.
  LocalChange Change(const std::string& ref, int n, std::optional<std::string> item,
                     int64_t synced = 3) {
    // Old and new values are kept apart so a test can tell which were written. For n = 1 the
    // change carries digests 101 and 151 and sequence 11, while the mapped row holds digests 51
    // and 61 and sequence 2.
    LocalChange c;
    c.ref = ref;
    c.nameMAC = Digest(n);
    c.local.Value = "value-" + ref;
    c.local.Meta.Ref = ref;
    c.valueMAC = Digest(n + 100);
    c.metaMAC = Digest(n + 150);
    c.entrySeq = 10 + n;
    if (item) c.row = syncstate::LocalMapRow{c.nameMAC, *item, 2, Digest(n + 50), Digest(n + 60), synced, ""};
    return c;
  }
  void Map(const LocalChange& c) {
    // The row is dereferenced without a check, so the change must have been built with an item.
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.PutLocalMap(Bg(), *c.row); }));
  }
  Error Run(detection& det) { return EnqueueChanges(Bg(), engine_, det, ps_, report_, limits_); }
  std::vector<syncstate::OutboxRow> Rows() {
    std::vector<syncstate::OutboxRow> out;
    // The view copies the rows out through the captured reference, so they stay usable after the
    // transaction ends. Callers take rows.back() as the newest, which relies on the rows coming in
    // queue order.
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.PendingOutbox(Bg()));
      return {};
    }));
    return out;
  }
  std::optional<syncstate::LocalMapRow> MapOf(const std::string& name_mac) {
    std::optional<syncstate::LocalMapRow> out;
    // An empty result means the name has no mapping, which is different from a mapping that holds
    // a local-only reason.
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.LocalMapByName(Bg(), name_mac));
      return {};
    }));
    return out;
  }
  std::optional<int64_t> IndexSeq() {
    std::optional<int64_t> out;
    // An empty result means the sequence was never stored, which is how a test sees that a step
    // wrote nothing.
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.MetaInt(Bg(), "index_seq"));
      return {};
    }));
    return out;
  }
  zvv1::SignedRecord Rec(const syncstate::OutboxRow& row) {
    return ParseOutboxRecord(row.Body).value();
  }
  // Queues a record of this device for item at base, as an earlier cycle
  // would have.
  void QueueEarlier(const std::string& item, int64_t base) {
    // The record is sealed under epoch 1 and kKeyE1, the pair SetUp puts in ps_, so the step under
    // test can work with it like a record of its own.
    NewRecord in;
    in.itemID = item;
    in.base = base;
    in.payload = Live();
    auto row = OutboxRowFor(engine_, sealRecord(engine_, 1, kKeyE1, in).value()).value();
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.EnqueueOutbox(Bg(), row).error(); }));
  }

  PullState ps_;
  ServerLimits limits_;
  Report report_;
};

// Where one change goes: its item, the base it builds on and the kind of
// key it is sent under.
TEST_F(Enqueue, ItemAndBaseOfEachKindOfChange) {
  // By default the base is the larger of the synced revision and one past the last queued base for
  // that item. Synced 3 with a record queued at 5 gives 6, and synced 8 with the same record stays
  // 8. The other cases show what overrides that rule.
  struct Case {
    const char* name;
    std::function<LocalChange(Enqueue&)> change;
    std::function<void(Enqueue&)> before;
    std::string item;  // "" : a fresh random id
    int64_t base;
    std::string keyPrefix;
  };
  auto none = [](Enqueue&) {};
  const std::vector<Case> cases = {
      {"an edit of a synced secret", [](Enqueue& t) { return t.Change("API", 1, kItem); }, none,
       kItem, 3, "item."},
      {"a brand-new secret", [](Enqueue& t) { return t.Change("API", 1, std::nullopt); }, none, "",
       0, "item."},
      {"an edit behind a queued record",
       [](Enqueue& t) { return t.Change("API", 1, kItem); },
       [](Enqueue& t) { t.QueueEarlier(kItem, 5); }, kItem, 6, "item."},
      {"a queued record below the synced revision",
       [](Enqueue& t) { return t.Change("API", 1, kItem, 8); },
       [](Enqueue& t) { t.QueueEarlier(kItem, 5); }, kItem, 8, "item."},
      {"written again over a deletion marker",
       [](Enqueue& t) {
         // A zero value MAC makes the row a deletion marker. The secret is then treated as new,
         // with a fresh id at base 0, instead of continuing kItem from revision 3.
         LocalChange c = t.Change("API", 1, kItem);
         c.row->ValueMAC = kZeroMAC;
         return c;
       },
       none, "", 0, "item."},
      {"a local-only secret never synced",
       [](Enqueue& t) {
         // Nothing of this secret has landed yet, so the mapped id is kept and the base is 0.
         LocalChange c = t.Change("API", 1, kItem, 0);
         c.row->LocalOnlyReason = "oversize";
         return c;
       },
       none, kItem, 0, "item."},
      {"a branch onto another device's item",
       [](Enqueue& t) {
         // The branch target replaces the mapped item. Its base is 0 even though a record for
         // kOther is queued at 4, so the chaining rule, which would give 5, does not apply.
         LocalChange c = t.Change("API", 1, kItem);
         c.branchOnto = kOther;
         return c;
       },
       [](Enqueue& t) { t.QueueEarlier(kOther, 4); }, kOther, 0, "item."},
      {"a base fixed by detection",
       [](Enqueue& t) {
         // hasBase makes the given 7 win over the synced revision 3.
         LocalChange c = t.Change("API", 1, kItem);
         c.base = 7;
         c.hasBase = true;
         return c;
       },
       none, kItem, 7, "item."},
      {"the user's deletion",
       [](Enqueue& t) {
         // Only a deletion by the user is sent under a "delete." key. The retirement below is a
         // tombstone as well, but keeps the "item." prefix.
         LocalChange c = t.Change("API", 1, kItem);
         c.tombstone = true;
         return c;
       },
       none, kItem, 3, "delete."},
      {"a retirement",
       [](Enqueue& t) {
         LocalChange c = t.Change("API", 1, kItem);
         c.tombstone = true;
         c.retire = true;
         return c;
       },
       none, kItem, 3, "item."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs these once for the whole test, so each case calls them itself to start on
    // a fresh engine.
    TearDown();
    SetUp();
    // Completes every pending record and deletes every mapping, so a case sees only what its own
    // before and Map put there.
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, tx.PendingOutbox(Bg()));
      for (const auto& r : rows) ZV_TRY_STATUS(tx.CompleteOutbox(Bg(), r.ID));
      ZV_ASSIGN_OR_RETURN(auto maps, tx.LocalMap(Bg()));
      for (const auto& m : maps) ZV_TRY_STATUS(tx.DeleteLocalMap(Bg(), m.NameMAC));
      return {};
    }));
    c.before(*this);
    detection det;
    det.changes.push_back(c.change(*this));
    if (det.changes[0].row) Map(det.changes[0]);
    // Taken after before has run, so a record queued in advance is not mistaken for the one this
    // step adds.
    const size_t before = Rows().size();
    ASSERT_FALSE(Run(det));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), before + 1);
    const syncstate::OutboxRow& row = rows.back();
    zvv1::SignedRecord rec = Rec(row);
    // A random id cannot be compared with a fixed value, so the test checks that it is well formed
    // and is not the old item.
    if (c.item.empty()) {
      EXPECT_NE(rec.ItemID, kItem);
      EXPECT_TRUE(zvv1::ValidateID(rec.ItemID).ok());
    } else {
      EXPECT_EQ(rec.ItemID, c.item);
    }
    EXPECT_EQ(row.ItemID, rec.ItemID);
    EXPECT_EQ(rec.BaseRevision, c.base);
    EXPECT_EQ(rec.KeyEpoch, 1);
    EXPECT_EQ(rec.Author, me_.id);
    EXPECT_EQ(rec.TS, NowMS());
    EXPECT_EQ(row.IdempotencyKey.rfind(c.keyPrefix, 0), 0u) << row.IdempotencyKey;
    EXPECT_EQ(row.Path, "/v1/vaults/" + kVault + "/items/" + rec.ItemID);
    // The digest is computed again from the record parsed out of the body, which ties the stored
    // digest to what will be sent.
    EXPECT_EQ(row.RecordDigest, zvv1::RecordDigest(rec).value());
    // The two tombstone cases stop at the envelope fields; only a live record is opened and
    // compared with the secret it came from.
    if (!rec.Tombstone) {
      zvv1::ItemPayload p = OpenRecord(ps_.vks, rec).value();
      EXPECT_EQ(p.Name, "API");
      EXPECT_EQ(p.Value_, "value-API");
    }
  }
}

// The second change has to see the record the first one queued in the same step. The first builds
// on synced revision 3 and the second on 3 + 1 = 4; if both used 3, the second would be sent onto
// a revision already replaced.
TEST_F(Enqueue, TwoChangesOfOneItemChainTheirBases) {
  detection det;
  det.changes.push_back(Change("API", 1, kItem));
  det.changes.push_back(Change("API", 1, kItem));
  det.changes[1].local.Value = "second";
  Map(det.changes[0]);
  ASSERT_FALSE(Run(det));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Rec(rows[0]).BaseRevision, 3);
  EXPECT_EQ(Rec(rows[1]).BaseRevision, 4);
}

TEST_F(Enqueue, TheLocalMapFollowsWhatWasQueued) {
  detection det;
  LocalChange edit = Change("API", 1, kItem);
  LocalChange gone = Change("GONE", 2, kOther);
  gone.tombstone = true;
  // Once the deletion is queued the secret is no longer held back, so this reason has to be
  // cleared from the row.
  gone.row->LocalOnlyReason = "refused";
  LocalChange fresh = Change("NEW", 3, std::nullopt);
  Map(edit);
  Map(gone);
  det.changes = {edit, gone, fresh};
  ASSERT_FALSE(Run(det));
  ASSERT_EQ(Rows().size(), 3u);

  // An edit takes the change's MACs and sequence; the synced revision
  // waits for the push to land.
  EXPECT_EQ(MapOf(edit.nameMAC),
            (syncstate::LocalMapRow{edit.nameMAC, kItem, edit.entrySeq, edit.valueMAC,
                                    edit.metaMAC, 3, ""}));
  // A deletion keeps its MACs and takes the sequence.
  syncstate::LocalMapRow wantGone = *gone.row;
  // The sequence moves from 2 to 12, while the MACs stay at the row's own digests, 52 and 62, and
  // do not become the change's 102 and 152.
  wantGone.EntrySeq = gone.entrySeq;
  wantGone.LocalOnlyReason = "";
  EXPECT_EQ(MapOf(gone.nameMAC), wantGone);
  // A create claims its new item at revision 0.
  auto created = MapOf(fresh.nameMAC);
  ASSERT_TRUE(created.has_value());
  // Index 2 because records are queued in the order of det.changes, and the create comes third.
  EXPECT_EQ(created->ItemID, Rows()[2].ItemID);
  EXPECT_EQ(created->SyncedRevision, 0);
}

TEST_F(Enqueue, RaisedSensitivityIsHigh) {
  detection det;
  det.changes.push_back(Change("API", 1, kItem));
  det.changes.push_back(Change("OTHER", 2, kOther));
  Map(det.changes[0]);
  Map(det.changes[1]);
  // Raising goes by the secret's ref and touches only the named ones. OTHER is queued in the same
  // step to show that its sensitivity stays as it was.
  det.raise = std::set<std::string>{"API"};
  ASSERT_FALSE(Run(det));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(OpenRecord(ps_.vks, Rec(rows[0])).value().Sensitivity, "high");
  EXPECT_NE(OpenRecord(ps_.vks, Rec(rows[1])).value().Sensitivity, "high");
}

// A secret that cannot be synced stays local-only and the step goes on.
TEST_F(Enqueue, SecretsThatCannotSyncStayLocalOnly) {
  detection det;
  LocalChange bad = Change(" PADDED", 1, std::nullopt);
  LocalChange big = Change("BIG", 2, std::nullopt);
  // 60000 characters are within what a payload may hold, so the refusal comes from the body limit
  // of 20000 set below.
  big.local.Value = std::string(60000, 'x');
  LocalChange ok = Change("OK", 3, std::nullopt);
  det.changes = {bad, big, ok};
  limits_.request_body_max_bytes = 20000;
  ASSERT_FALSE(Run(det));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(OpenRecord(ps_.vks, Rec(rows[0])).value().Name, "OK");
  EXPECT_EQ(report_.Attention, (std::vector<Attention>{{"local_only", "invalid_name", "", " PADDED"},
                                                       {"local_only", "oversize", "", "BIG"}}));
  // Both refused secrets came without a mapping, so the step creates a row to hold the reason.
  // That row stays at revision 0, since nothing was sent.
  EXPECT_EQ(MapOf(bad.nameMAC)->LocalOnlyReason, "invalid_name");
  EXPECT_EQ(MapOf(big.nameMAC)->LocalOnlyReason, "oversize");
  EXPECT_EQ(MapOf(big.nameMAC)->SyncedRevision, 0);
  EXPECT_EQ(MapOf(ok.nameMAC)->LocalOnlyReason, "");
}

// A failure anywhere leaves nothing of the step behind.
TEST_F(Enqueue, AllOrNothing) {
  // A null want means the step succeeds and still writes nothing, as when a rekey is pending.
  // Attention is compared separately because the report lives outside the transaction and is not
  // rolled back with it.
  struct Case {
    const char* name;
    std::function<void(Enqueue&, detection&)> setup;
    const Error* want;
    std::vector<Attention> attention;
  };
  const std::vector<Case> cases = {
      {"a deletion too large",
       [](Enqueue& t, detection& det) {
         LocalChange gone = t.Change("GONE", 2, kOther);
         gone.tombstone = true;
         det.changes.push_back(gone);
         // No envelope fits in 10 bytes. The two live secrets can fall back to local-only, but the
         // deletion cannot, so it fails the whole step and takes the two local-only marks back out
         // of the map.
         t.limits_.envelope_max_bytes = 10;
       },
       &ErrCorruptState(),
       // What was marked local-only before the failure is still reported.
       {{"local_only", "oversize", "", "API"}, {"local_only", "oversize", "", "NEW"}}},
      {"no vault key for the epoch",
       [](Enqueue& t, detection&) { t.ps_.vks.clear(); }, &ErrVaultKeyMissing(), {}},
      {"a rekey pending",
       [](Enqueue& t, detection&) { t.ps_.mv.state.RekeyRequired = true; }, nullptr,
       {{"rekey_pending"}}},
      {"a queued row that does not read",
       [](Enqueue& t, detection&) {
         // The row can be stored, but its body "{}" is no signed record. The step reads the queue
         // to find bases, so it fails even though neither change concerns this item.
         syncstate::OutboxRow r;
         r.Kind = "item";
         r.ItemID = ID(0x77);
         r.Method = "PUT";
         r.Path = "/v1/vaults/x/items/y";
         r.Body = "{}";
         r.IdempotencyKey = "item." + zvv1::RandomID();
         r.RecordDigest = Digest(1);
         r.CreatedAtMS = 1;
         ASSERT_FALSE(t.Write([&](syncstate::Tx& tx) { return tx.EnqueueOutbox(Bg(), r).error(); }));
       },
       &ErrCorruptState(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // SetUp restores the vault key but touches neither the report nor the rekey flag, so a case
    // would otherwise inherit them from the one before.
    report_ = Report{};
    limits_.envelope_max_bytes = 131072;
    ps_.mv.state.RekeyRequired = false;
    detection det;
    det.changes.push_back(Change("API", 1, kItem));
    det.changes.push_back(Change("NEW", 3, std::nullopt));
    auto snap = std::make_shared<secrets::IndexSnapshot>();
    // The snapshot and the sequence-only entry give the step bookkeeping to write, so the missing
    // index_seq below shows that this part is held back too.
    snap->Seq = 42;
    det.snap = snap;
    det.seqOnly[Digest(9)] = 5;
    Map(det.changes[0]);
    c.setup(*this, det);
    // Read after setup, because one case queues a row of its own that must still be there
    // afterwards.
    const auto rowsBefore = Rows();
    Error err = Run(det);
    if (c.want != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(Rows(), rowsBefore);
    EXPECT_EQ(MapOf(det.changes[0].nameMAC), det.changes[0].row);
    EXPECT_FALSE(MapOf(det.changes[1].nameMAC).has_value());
    EXPECT_FALSE(IndexSeq().has_value());
    EXPECT_EQ(report_.Attention, c.attention);
  }
}

// There are no changes here, only what detection noted along the way. The four rows are one with a
// queued record, one plain, one deletion marker and one to be dropped, and the index sequence is
// stored even though nothing is queued.
TEST_F(Enqueue, DetectionBookkeeping) {
  const std::string queuedItem = ID(0x51), plainItem = ID(0x52), markedItem = ID(0x53);
  QueueEarlier(queuedItem, 1);
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutLocalMap(Bg(), {Digest(1), queuedItem, 4, Digest(2), Digest(3), 1, ""}));
    ZV_TRY_STATUS(tx.PutLocalMap(Bg(), {Digest(4), plainItem, 4, Digest(5), Digest(6), 1, ""}));
    ZV_TRY_STATUS(tx.PutLocalMap(Bg(), {Digest(7), markedItem, 4, kZeroMAC, Digest(8), 2, ""}));
    return tx.PutLocalMap(Bg(), {Digest(10), ID(0x54), 4, Digest(11), Digest(12), 1, ""});
  }));
  detection det;
  det.seqOnly[Digest(1)] = 9;  // its item has a queued record: kept at 4
  det.seqOnly[Digest(4)] = 9;
  det.seqOnly[Digest(7)] = 9;  // a marker row: kept
  // A kept update replaces the row as a whole. The marker therefore ends at sequence 12 with the
  // new meta MAC, and not at the 9 that seqOnly asks for.
  det.keptUpdates[Digest(7)] = {Digest(7), markedItem, 12, kZeroMAC, Digest(13), 2, ""};
  det.dropRows.push_back(Digest(10));
  auto snap = std::make_shared<secrets::IndexSnapshot>();
  snap->Generation = "gen-2";
  snap->Seq = 77;
  det.snap = snap;
  ASSERT_FALSE(Run(det));
  EXPECT_EQ(MapOf(Digest(1))->EntrySeq, 4);
  EXPECT_EQ(MapOf(Digest(4))->EntrySeq, 9);
  EXPECT_EQ(MapOf(Digest(7))->EntrySeq, 12);
  EXPECT_EQ(MapOf(Digest(7))->MetaMAC, Digest(13));
  EXPECT_FALSE(MapOf(Digest(10)).has_value());
  EXPECT_EQ(IndexSeq(), 77);
}

// A settlement's records are sealed as given, and the changes of the
// settled item only move their mapping.
TEST_F(Enqueue, SettlementRecords) {
  // Two changes and one settlement record give two queued rows, not three. The change of kItem is
  // absorbed by the settlement, and the settlement's record is queued after the ordinary change of
  // kOther.
  detection det;
  LocalChange settled = Change("API", 1, kItem);
  LocalChange other = Change("OTHER", 2, kOther);
  Map(settled);
  Map(other);
  det.changes = {settled, other};
  det.settle = SettleRecords{kItem, {}};
  NewRecord r;
  r.itemID = kItem;
  // The base is taken as given: 5 is sealed although the mapping says revision 3 is synced.
  r.base = 5;
  r.payload = Live();
  r.resolves = {ID(0x61), ID(0x62)};
  det.settle->records.push_back(r);
  ASSERT_FALSE(Run(det));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ItemID, kOther);
  zvv1::SignedRecord rec = Rec(rows[1]);
  EXPECT_EQ(rec.ItemID, kItem);
  EXPECT_EQ(rec.BaseRevision, 5);
  EXPECT_EQ(rec.Resolves, r.resolves);
  auto m = MapOf(settled.nameMAC);
  EXPECT_EQ(m->EntrySeq, settled.entrySeq);
  EXPECT_EQ(m->ValueMAC, settled.valueMAC);
  // The mapping takes the change's sequence 11 and its value MAC, but the synced revision waits,
  // as it does for an ordinary edit.
  EXPECT_EQ(m->SyncedRevision, 3);

  // A settlement record too large ends the step as local-only oversize.
  TearDown();
  SetUp();
  const size_t before = Rows().size();
  detection big;
  big.settle = SettleRecords{kItem, {r}};
  big.settle->records[0].payload.Value_ = std::string(60000, 'x');
  limits_.request_body_max_bytes = 20000;
  Error err = Run(big);
  // For an ordinary change, oversize is noted on its row and the step goes on. A settlement record
  // that does not fit is returned as the step's error instead, and nothing is queued.
  ASSERT_NE(AsLocalOnlyError(err), nullptr) << err.Message();
  EXPECT_EQ(AsLocalOnlyError(err)->Reason, "oversize");
  EXPECT_EQ(Rows().size(), before);
}

}  // namespace
}  // namespace zv::secretsync
