/*
 * Exercises the store's item tables: heads with their tombstones and quarantine, record digests,
 * conflicts, pending applies and rotation marks. Every test gets a fresh store, and Put and Get
 * each run in a transaction of their own, so Get sees only what an earlier transaction committed.
 * Head builds valid rows, which the tests then spoil or advance. Many refusals are compared by
 * their full message, so rewording a store error breaks tests here. The ordering checks rely on
 * ID(1) sorting before ID(2) in its encoded form.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace zv::syncstate {
namespace {

using namespace testfix;

// A valid live head whose log position follows from the revision: Head(1, 4) sits at position 40,
// Head(1, 5) at 50. The record JSON carries both the revision and the digest number, so heads that
// differ in either also differ in their record.
ItemRow Head(int item, int64_t rev, int digest = 1) {
  ItemRow r;
  r.ItemID = ID(item);
  r.Revision = rev;
  r.HeadDigest = Digest(digest);
  r.HeadLogSeq = rev * 10;
  r.KeyEpoch = 1;
  r.HeadRecordJSON = "{\"rev\":" + std::to_string(rev) + ",\"d\":" + std::to_string(digest) + "}";
  return r;
}

struct SyncStateItems : StoreTest {
  // Gives the store's error, or an empty one on success. The row PutItem returns can differ from
  // r, because the store may set the quarantine itself; stored receives that row and is left
  // untouched when the put fails.
  Error Put(const ItemRow& r, ItemRow* stored = nullptr) {
    return st->Update(Bg(), [&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(ItemRow got, tx.PutItem(Bg(), r));
      if (stored) *stored = got;
      return {};
    });
  }
  // An absent item gives nullopt. A failed read also gives nullopt, but Read has then already
  // marked the test as failed.
  std::optional<ItemRow> Get(int item) {
    return Read([&](Tx& tx) { return tx.GetItem(Bg(), ID(item)); });
  }
};

TEST_F(SyncStateItems, AbsentOrMalformedIdFindsNothing) {
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    for (std::string id : {ID(1), std::string("not an id"), std::string()}) {
      auto got = tx.GetItem(Bg(), id);
      EXPECT_TRUE(got.ok()) << id;
      // The fallback is a filled optional, so a lookup that returned an error would fail here too
      // and could not pass for "nothing found".
      EXPECT_FALSE(got.value_or(ItemRow{}).has_value()) << id;
    }
    return {};
  }));
}

// The higher id is stored first, so the expected order {a, b} comes from the ids and not from the
// order of insertion. The two rows also carry a tombstone, a second kind and a quarantine reason
// through the round trip.
TEST_F(SyncStateItems, HeadsRoundTripInIdOrder) {
  ItemRow b = Head(2, 3);
  b.Tombstone = true;
  b.TombstoneRevision = 3;
  b.Kind = "policy";
  ItemRow a = Head(1, 1);
  a.Quarantine = "decrypt_failed";
  ASSERT_FALSE(Put(b));
  ASSERT_FALSE(Put(a));
  EXPECT_EQ(Get(2), std::optional<ItemRow>(b));
  auto all = Read([&](Tx& tx) { return tx.ListItems(Bg()); });
  EXPECT_EQ(all, (std::vector<ItemRow>{a, b}));
}

// Every case starts from the valid Head(1, 2) and breaks one rule. The checks cover form as well
// as range: a 16-byte ID is refused where a 32-byte digest belongs, and kinds and reasons are
// matched with their case.
TEST_F(SyncStateItems, MalformedHeadsAreRefusedWithTheirReason) {
  struct Case {
    std::function<void(ItemRow&)> spoil;
    std::string detail;
  };
  std::vector<Case> cases = {
      {[](ItemRow& r) { r.ItemID = "short"; }, "malformed item id"},
      {[](ItemRow& r) { r.Revision = 0; }, "item revisions out of range"},
      {[](ItemRow& r) { r.TombstoneRevision = -1; }, "item revisions out of range"},
      {[](ItemRow& r) { r.TombstoneRevision = r.Revision + 1; }, "item revisions out of range"},
      {[](ItemRow& r) {
         // Tombstone revision 4 is within range for revision 5, so it is the Tombstone flag that
         // makes this row invalid: a head that is itself a tombstone needs the two revisions to be
         // equal.
         r.Revision = 5;
         r.TombstoneRevision = 4;
         r.Tombstone = true;
       },
       "a tombstoned head must carry its tombstone revision"},
      {[](ItemRow& r) { r.HeadDigest = ID(1); }, "item head incomplete"},
      {[](ItemRow& r) { r.HeadLogSeq = 0; }, "item head incomplete"},
      {[](ItemRow& r) { r.KeyEpoch = 0; }, "item head incomplete"},
      {[](ItemRow& r) { r.HeadRecordJSON.clear(); }, "item head incomplete"},
      {[](ItemRow& r) { r.Kind = "Secret"; }, "unknown item kind"},
      {[](ItemRow& r) { r.Kind = ""; }, "unknown item kind"},
      {[](ItemRow& r) { r.Quarantine = "Kind_changed"; }, "unknown quarantine reason"},
  };
  for (const Case& c : cases) {
    ItemRow r = Head(1, 2);
    c.spoil(r);
    Error e = Put(r);
    EXPECT_TRUE(errors::Is(e, ErrInvalidInput())) << c.detail;
    EXPECT_EQ(e.Message(), "syncstate: invalid input: " + c.detail);
  }
  // None of the refused puts left a row behind.
  EXPECT_EQ(Get(1), std::nullopt);
  // A live head may carry an older tombstone.
  ItemRow live = Head(1, 5);
  // The same pair of revisions as in the refused case, 5 and 4, but without the Tombstone flag:
  // the item was deleted at revision 4 and lives again at 5.
  live.TombstoneRevision = 4;
  EXPECT_FALSE(Put(live));
}

// Revision, log position, key epoch and tombstone revision may each stay or grow but not fall. At
// an unchanged revision the head has to be the same one, digest and record included. The stored
// row is at revision 4, position 40, epoch 2 and tombstone 2, and each case is measured against
// it.
TEST_F(SyncStateItems, HeadsOnlyMoveForward) {
  ItemRow stored = Head(1, 4);
  stored.KeyEpoch = 2;
  stored.TombstoneRevision = 2;
  ASSERT_FALSE(Put(stored));
  struct Case {
    std::string name;
    std::function<void(ItemRow&)> change;
    std::string detail;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"older revision",
       [](ItemRow& r) {
         // Rebuilding the head also lowers its position to 30; the epoch is put back to 2 so that
         // it is not a further step backwards.
         r = Head(1, 3);
         r.KeyEpoch = 2;
       },
       "item head is behind the stored head"},
      {"other digest at the revision", [](ItemRow& r) { r.HeadDigest = Digest(9); },
       "a different head at the stored revision"},
      {"other record at the revision", [](ItemRow& r) { r.HeadRecordJSON = "{}"; },
       "a different head at the stored revision"},
      {"newer revision, older key epoch",
       [](ItemRow& r) {
         // Head resets the whole row, so the tombstone revision has to be restored to 2. That
         // leaves epoch 1 against the stored 2 as the one value behind, with revision 5 and
         // position 50 both ahead.
         r = Head(1, 5);
         r.KeyEpoch = 1;
         r.TombstoneRevision = 2;
       },
       "item head is behind the stored head"},
      {"newer revision, older position",
       [](ItemRow& r) {
         r.Revision = 5;
         // One below the stored position of 40, while the revision has moved on to 5.
         r.HeadLogSeq = 39;
       },
       "item head is behind the stored head"},
      {"newer revision, older tombstone",
       [](ItemRow& r) {
         r.Revision = 5;
         r.HeadLogSeq = 50;
         // Position 50 and revision 5 are ahead and the epoch is unchanged, so the fall from
         // tombstone revision 2 to 1 is what gets refused.
         r.TombstoneRevision = 1;
       },
       "item head is behind the stored head"},
      {"same head again", [](ItemRow&) {}, ""},
  };
  for (const Case& c : cases) {
    ItemRow r = stored;
    c.change(r);
    Error e = Put(r);
    if (c.detail.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
    } else {
      EXPECT_TRUE(errors::Is(e, ErrRollback())) << c.name;
      EXPECT_EQ(e.Message(),
                "syncstate: refused a change that would move sync state backwards: " + c.detail)
          << c.name;
    }
    // Holds for every case: a refused put changes nothing, and repeating the stored head is
    // accepted without altering it.
    EXPECT_EQ(Get(1), std::optional<ItemRow>(stored)) << c.name;
  }
}

// Each step builds on the row left by the one before. A different kind over a clean head sets
// kind_changed, and later heads without a reason keep it, even when the kind returns to the first
// one. Giving decrypt_failed replaces it, and the next head without a reason clears that, although
// its kind differs again.
TEST_F(SyncStateItems, KindChangeQuarantineSticksUntilAReasonReplacesIt) {
  struct Step {
    std::string kind, reason, want;
    bool tombstone = false;
  };
  std::vector<Step> steps = {
      {"secret", "", ""},
      {"policy", "", "kind_changed"},  // the kind changed under a clean head
      {"policy", "", "kind_changed"},  // and it sticks
      {"secret", "", "kind_changed"},
      {"secret", "decrypt_failed", "decrypt_failed"},  // a reason given wins
      {"policy", "", ""},                              // a quarantined head is no kind change
      {"policy", "", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // Revisions run from 1 to 7, so every step is a forward move and none is refused as a
    // rollback.
    ItemRow r = Head(1, static_cast<int64_t>(i + 1));
    r.Kind = steps[i].kind;
    r.Quarantine = steps[i].reason;
    ItemRow stored;
    ASSERT_FALSE(Put(r, &stored)) << i;
    EXPECT_EQ(stored.Quarantine, steps[i].want) << i;
    // The row PutItem returned and the row read back must agree on the quarantine.
    EXPECT_EQ(Get(1)->Quarantine, steps[i].want) << i;
  }
}

// The kind is compared only with a live head. Once the item is a tombstone, its id may come back
// with another kind and stay clean.
TEST_F(SyncStateItems, TombstoneThenOtherKindIsNoKindChange) {
  ItemRow dead = Head(1, 2);
  dead.Tombstone = true;
  dead.TombstoneRevision = 2;
  ASSERT_FALSE(Put(dead));
  ItemRow next = Head(1, 3);
  next.Kind = "policy";
  // The new head has to carry the tombstone revision along; a value below the stored 2 would be
  // refused as a step backwards.
  next.TombstoneRevision = 2;
  ItemRow stored;
  ASSERT_FALSE(Put(next, &stored));
  EXPECT_EQ(stored.Quarantine, "");
}

// Setting a reason by hand needs no new head, and an empty reason clears even kind_changed, which
// a put without a reason would keep.
TEST_F(SyncStateItems, SetQuarantineNeedsAStoredItemAndAKnownReason) {
  ASSERT_FALSE(Put(Head(1, 1)));
  EXPECT_FALSE(Do([](Tx& tx) { return tx.SetItemQuarantine(Bg(), ID(1), "kind_changed"); }));
  EXPECT_EQ(Get(1)->Quarantine, "kind_changed");
  EXPECT_FALSE(Do([](Tx& tx) { return tx.SetItemQuarantine(Bg(), ID(1), ""); }));
  EXPECT_EQ(Get(1)->Quarantine, "");
  Error absent = Do([](Tx& tx) { return tx.SetItemQuarantine(Bg(), ID(2), "decrypt_failed"); });
  EXPECT_EQ(absent.Message(), "syncstate: invalid input: expected one row, changed 0");
  // Item 1 exists, so the refusal is about the reason: "stale" is not among the known ones.
  Error unknown = Do([](Tx& tx) { return tx.SetItemQuarantine(Bg(), ID(1), "stale"); });
  EXPECT_EQ(unknown.Message(), "syncstate: invalid input: unknown quarantine reason");
}

TEST_F(SyncStateItems, UnknownStoredQuarantineCodeIsReportedNotRepaired) {
  ASSERT_FALSE(Put(Head(1, 1)));
  ASSERT_FALSE(Do([](Tx& tx) {
    // Plain SQL gets past the checks of the typed writes and plants a code the store does not
    // know.
    return txAccess::ExecOne(tx, Bg(), "UPDATE items SET quarantined = 7 WHERE item_id = ?",
                             {ID(1)});
  }));
  Error get = st->View(Bg(), [](Tx& tx) { return tx.GetItem(Bg(), ID(1)).error(); });
  EXPECT_EQ(get.Message(), "syncstate: stored item has an unknown quarantine code");
  // The fault lies in the stored data and not in the caller's arguments, so the error must not
  // count as invalid input.
  EXPECT_FALSE(errors::Is(get, ErrInvalidInput()));
  Error list = st->View(Bg(), [](Tx& tx) { return tx.ListItems(Bg()).error(); });
  EXPECT_EQ(list.Message(), "syncstate: stored item has an unknown quarantine code");
  // Revision 2 is an ordinary step forward, yet the put fails as well: the stored row has to be
  // understood before a new head can replace it.
  Error put = Put(Head(1, 2));
  EXPECT_EQ(put.Message(), "syncstate: stored item has an unknown quarantine code");
}

// Adding a pair twice is no error and keeps one entry. Digests 3, 2 and 3 go in for item 1 and
// come out as 2 and 3, in digest order; the digest of item 2 stays out of the list.
TEST_F(SyncStateItems, RecordDigestsAreAPairSet) {
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), ID(1), Digest(3)));
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), ID(1), Digest(2)));
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), ID(1), Digest(3)));
    return tx.AddRecordDigest(Bg(), ID(2), Digest(1));
  }));
  auto got = Read([&](Tx& tx) { return tx.RecordDigests(Bg(), ID(1)); });
  EXPECT_EQ(got, (std::vector<std::string>{Digest(2), Digest(3)}));
  for (auto [item, digest] : std::vector<std::pair<std::string, std::string>>{
           {"x", Digest(1)}, {ID(1), ID(1)}, {ID(1), ""}}) {
    Error e = Do([&](Tx& tx) { return tx.AddRecordDigest(Bg(), item, digest); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: record digest needs an item id and a digest");
  }
}

// A conflict id stands for one fixed branch: adding the identical branch again is harmless, while
// the same id with other contents is a rollback. The last member is the position it was resolved
// at, with 0 for a conflict still open.
TEST_F(SyncStateItems, ConflictsAreAddedOnceAndResolvedOnce) {
  ConflictRow c1{ID(11), ID(1), 7, "{\"b\":1}", 0};
  ConflictRow c2{ID(12), ID(2), 3, "{\"b\":2}", 0};
  ConflictRow c3{ID(10), ID(1), 7, "{\"b\":3}", 0};
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    for (const auto& c : {c1, c2, c3}) ZV_TRY_STATUS(tx.AddConflict(Bg(), c));
    return tx.AddConflict(Bg(), c1);  // the same branch again
  }));
  ConflictRow moved = c1;
  // Only the position differs from c1, which is enough to make it a different branch.
  moved.LogSeq = 8;
  Error reused = Do([&](Tx& tx) { return tx.AddConflict(Bg(), moved); });
  EXPECT_TRUE(errors::Is(reused, ErrRollback()));
  EXPECT_EQ(reused.Message(),
            "syncstate: refused a change that would move sync state backwards: conflict id reused "
            "for a different branch");

  ASSERT_FALSE(Do([&](Tx& tx) { return tx.ResolveConflict(Bg(), c3.ConflictID, 9); }));
  // A conflict that is already resolved matches no row, so the second call fails and the first
  // position, 9, stands.
  Error twice = Do([&](Tx& tx) { return tx.ResolveConflict(Bg(), c3.ConflictID, 10); });
  EXPECT_EQ(twice.Message(), "syncstate: invalid input: expected one row, changed 0");
  Error nowhere = Do([&](Tx& tx) { return tx.ResolveConflict(Bg(), c3.ConflictID, 0); });
  EXPECT_EQ(nowhere.Message(), "syncstate: invalid input: resolution needs a log position");
  // A resolved branch added again is still the same branch.
  EXPECT_FALSE(Do([&](Tx& tx) { return tx.AddConflict(Bg(), c3); }));

  // The expected form of c3 after all this: adding it again with 0 in the last member did not
  // reopen it.
  ConflictRow r3 = c3;
  r3.ResolvedAtLogSeq = 9;
  struct Query {
    std::string item;
    bool open_only;
    std::vector<ConflictRow> want;
  };
  // An empty item id selects all items. Rows come by log position and then by conflict id: c2 at 3
  // is first, then c3 and c1, both at 7, with id 10 before id 11.
  for (const Query& q : std::vector<Query>{{"", false, {c2, r3, c1}},
                                           {"", true, {c2, c1}},
                                           {ID(1), false, {r3, c1}},
                                           {ID(1), true, {c1}},
                                           {ID(3), false, {}}}) {
    auto got = Read([&](Tx& tx) { return tx.Conflicts(Bg(), q.item, q.open_only); });
    EXPECT_EQ(got, q.want) << q.item << " " << q.open_only;
  }
}

// Each row breaks one member, in order: conflict id, item id, position 0, empty record, and a
// resolution already filled in. A conflict must be added open and resolved in a later call.
TEST_F(SyncStateItems, MalformedConflictsAreRefused) {
  std::vector<ConflictRow> bad = {
      {"x", ID(1), 1, "{}", 0},  {ID(10), "x", 1, "{}", 0},   {ID(10), ID(1), 0, "{}", 0},
      {ID(10), ID(1), 1, "", 0}, {ID(10), ID(1), 1, "{}", 4},
  };
  for (const auto& c : bad) {
    Error e = Do([&](Tx& tx) { return tx.AddConflict(Bg(), c); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed conflict");
  }
}

// There is one row per item, and a later put replaces it whole: item 2 goes from revision 1
// "write" to revision 2 "delete".
TEST_F(SyncStateItems, ApplyPendingKeepsTheLastDecisionPerItem) {
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutApplyPending(Bg(), {ID(2), 1, "write", -1}));
    ZV_TRY_STATUS(tx.PutApplyPending(Bg(), {ID(1), 4, "write", 12}));
    ZV_TRY_STATUS(tx.PutApplyPending(Bg(), {ID(2), 2, "delete", 0}));
    return tx.DeleteApplyPending(Bg(), ID(9));  // absent: no error
  }));
  auto got = Read([&](Tx& tx) { return tx.ApplyPending(Bg()); });
  EXPECT_EQ(got, (std::vector<ApplyPendingRow>{{ID(1), 4, "write", 12}, {ID(2), 2, "delete", 0}}));
  ASSERT_FALSE(Do([](Tx& tx) { return tx.DeleteApplyPending(Bg(), ID(1)); }));
  got = Read([&](Tx& tx) { return tx.ApplyPending(Bg()); });
  EXPECT_EQ(got.size(), 1u);
  // The last number may be -1, as accepted above, but not -2. The operation is matched with its
  // case, and the revision starts at 1.
  for (const ApplyPendingRow& r : std::vector<ApplyPendingRow>{{ID(1), 1, "write", -2},
                                                               {ID(1), 1, "Write", 0},
                                                               {ID(1), 0, "write", 0},
                                                               {"x", 1, "delete", 0}}) {
    Error e = Do([&](Tx& tx) { return tx.PutApplyPending(Bg(), r); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed apply_pending row") << r.Op;
  }
}

// Marking with a smaller epoch succeeds and changes nothing: 3 then 2 leaves 3, and 5 raises it.
// Clearing drops the row, and clearing again is no error.
TEST_F(SyncStateItems, NeedsRotateKeepsTheLargestEpoch) {
  auto mark = [&](int64_t epoch) {
    return Do([&](Tx& tx) { return tx.MarkNeedsRotate(Bg(), ID(1), epoch); });
  };
  auto epochs = [&] { return Read([&](Tx& tx) { return tx.NeedsRotate(Bg()); }); };
  ASSERT_FALSE(mark(3));
  ASSERT_FALSE(mark(2));
  EXPECT_EQ(epochs(), (std::map<std::string, int64_t>{{ID(1), 3}}));
  ASSERT_FALSE(mark(5));
  EXPECT_EQ(epochs()[ID(1)], 5);
  EXPECT_EQ(mark(0).Message(), "syncstate: invalid input: malformed needs_rotate row");
  EXPECT_EQ(Do([](Tx& tx) { return tx.MarkNeedsRotate(Bg(), "x", 1); }).Message(),
            "syncstate: invalid input: malformed needs_rotate row");
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.ClearNeedsRotate(Bg(), ID(1)));
    return tx.ClearNeedsRotate(Bg(), ID(1));
  }));
  EXPECT_TRUE(epochs().empty());
}

// Seven of the nine calls pass arguments a write transaction would refuse as invalid input, so
// getting the read-only error shows which check runs first. The two deletes use a valid id with no
// stored row.
TEST_F(SyncStateItems, WritesInsideAReadTransactionAreRefusedFirst) {
  std::vector<std::function<Error(Tx&)>> writes = {
      [](Tx& tx) { return tx.PutItem(Bg(), ItemRow{}).error(); },
      [](Tx& tx) { return tx.SetItemQuarantine(Bg(), "x", "bogus"); },
      [](Tx& tx) { return tx.AddRecordDigest(Bg(), "", ""); },
      [](Tx& tx) { return tx.AddConflict(Bg(), ConflictRow{}); },
      [](Tx& tx) { return tx.ResolveConflict(Bg(), "", 0); },
      [](Tx& tx) { return tx.PutApplyPending(Bg(), ApplyPendingRow{}); },
      [](Tx& tx) { return tx.DeleteApplyPending(Bg(), ID(1)); },
      [](Tx& tx) { return tx.MarkNeedsRotate(Bg(), "", 0); },
      [](Tx& tx) { return tx.ClearNeedsRotate(Bg(), ID(1)); },
  };
  ExpectRefusedInView(writes);
}

}  // namespace
}  // namespace zv::syncstate
