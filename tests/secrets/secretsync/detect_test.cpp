#include "secrets/secretsync/detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "local_sync_fixture.h"
#include "secrets/secretsync/errors.h"

namespace zv::secretsync {
namespace {

using localfix::LocalSync;

std::string Name(int i) { return "SECRET_" + std::to_string(i); }

class Detection : public LocalSync {
 protected:
  // n secrets created by the other device and applied here.
  void SyncRemote(int n) {
    for (int i = 0; i < n; ++i) RemoteCreate(Name(synced_ + i), "v" + std::to_string(i));
    synced_ += n;
    Report r;
    Error err = Cycle(&r);
    ASSERT_TRUE(!err || errors::Is(err, ErrMassDelete())) << err.Message();
  }
  int synced_ = 0;
};

TEST_F(Detection, MassDeleteGuardTripsAboveAFifthOfTheSyncedRowsAndAtLeastFive) {
  SyncRemote(29);
  ASSERT_EQ(Value(Name(0)), "v0");
  struct Step {
    int deletes;  // local deletions so far
    bool tripped;
  };
  // 29 synced rows allow 5 deletions.
  for (Step s : {Step{5, false}, Step{6, true}}) {
    while (static_cast<int>(Detect().changes.size()) < s.deletes) {
      Delete(Name(static_cast<int>(Detect().changes.size())));
    }
    detection det = Detect();
    ASSERT_EQ(det.changes.size(), static_cast<size_t>(s.deletes));
    for (const LocalChange& c : det.changes) {
      EXPECT_TRUE(c.tombstone) << c.ref;
      EXPECT_TRUE(c.row.has_value()) << c.ref;
    }
    EXPECT_EQ(det.massDelete, s.tripped) << s.deletes << " of 29";
    EXPECT_FALSE(Detect(true).massDelete) << s.deletes << " of 29, allowed";
  }

  // A tripped cycle still lands its pull and reconciliation: the 30th
  // secret arrives, and nothing of the deletions changes here.
  RemoteCreate(Name(29), "v29");
  Report r;
  Error err = Cycle(&r);
  EXPECT_TRUE(errors::Is(err, ErrMassDelete())) << err.Message();
  EXPECT_NE(std::find(r.Attention.begin(), r.Attention.end(), Attention{"mass_delete_blocked"}),
            r.Attention.end());
  EXPECT_EQ(Value(Name(29)), "v29");

  // 30 synced rows allow 6.
  EXPECT_FALSE(Detect().massDelete);
  Delete(Name(6));
  EXPECT_EQ(Detect().changes.size(), 7u);
  EXPECT_TRUE(Detect().massDelete);
  EXPECT_FALSE(Detect(true).massDelete);
}

TEST_F(Detection, LimitTable) {
  struct Case {
    int64_t synced, limit;
  };
  for (Case c : {Case{0, 5}, Case{29, 5}, Case{30, 6}, Case{34, 6}, Case{35, 7}, Case{100, 20},
                 Case{1000, 200}}) {
    EXPECT_EQ(MassDeleteLimit(c.synced), c.limit) << c.synced;
  }
}

TEST_F(Detection, HintAndExposureAloneAreNoChangeAndReadNoValue) {
  SyncRemote(2);
  ASSERT_FALSE(v_->store->MarkExposure(bg_, {{Name(0), EntrySeq(Name(0))}}, {},
                                       secrets::Time(std::chrono::seconds(1'800'000'000)))
                   .error());
  // The same index read with hints turned off: every hint changes, no
  // sequence moves.
  secrets::Config sc;
  sc.Backend = "memory";
  sc.IndexPath = v_->target.IndexPath;
  sc.DisableHints = true;
  auto hintless = secrets::Store::Open(sc);
  ASSERT_TRUE(hintless.ok()) << hintless.error().Message();
  e_->store = hintless->get();
  detection det = Detect();
  EXPECT_EQ(det.mode, "normal");
  EXPECT_TRUE(det.changes.empty());
  EXPECT_TRUE(det.values.empty());
  EXPECT_TRUE(det.seqOnly.empty());

  // A value edit is a change of its item, and the only value read.
  Set(Name(1), "edited");
  det = Detect();
  ASSERT_EQ(det.changes.size(), 1u);
  EXPECT_EQ(det.changes[0].ref, Name(1));
  EXPECT_EQ(det.changes[0].local.Value, "edited");
  EXPECT_FALSE(det.changes[0].tombstone);
  ASSERT_TRUE(det.changes[0].row.has_value());
  EXPECT_EQ(det.changedItems, std::set<std::string>{det.changes[0].row->ItemID});
  EXPECT_EQ(det.values.size(), 1u);
  e_->store = v_->store.get();
}

TEST_F(Detection, NewSecretIsACreateAndAnUnsyncedLocalOnlyRowIsDroppedNotDeleted) {
  Set("LOCAL", "x");
  detection det = Detect();
  ASSERT_EQ(det.changes.size(), 1u);
  EXPECT_FALSE(det.changes[0].row.has_value());
  EXPECT_EQ(det.creates.count("LOCAL"), 1u);

  // A row that stays local-only and was never synced: its deletion is only
  // the row's removal.
  syncstate::LocalMapRow row;
  row.NameMAC = NameMAC("LOCAL");
  row.ItemID = testing::StandinID(9000);
  row.EntrySeq = EntrySeq("LOCAL");
  row.ValueMAC = det.changes[0].valueMAC;
  row.MetaMAC = det.changes[0].metaMAC;
  row.LocalOnlyReason = "oversize";
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) { return tx.PutLocalMap(bg_, row); }));
  det = Detect();
  EXPECT_TRUE(det.changes.empty()) << "not read again until its sequence moves";
  Delete("LOCAL");
  det = Detect();
  EXPECT_TRUE(det.changes.empty());
  EXPECT_EQ(det.dropRows, std::vector<std::string>{row.NameMAC});
  EXPECT_FALSE(det.massDelete);
}

TEST_F(Detection, AnIndexOlderThanTheLastSyncedOneDeletesNothingAndIsRepairedFromTheVault) {
  SyncRemote(2);
  Delete(Name(0));
  ASSERT_EQ(Detect().changes.size(), 1u);
  // Seen as restored from an older copy: the stored index sequence is
  // ahead of the index.
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) {
    return tx.SetMetaInt(bg_, "index_seq", 1'000'000);
  }));
  detection det = Detect();
  EXPECT_EQ(det.mode, "restore");
  EXPECT_TRUE(det.changes.empty());
  ASSERT_TRUE(Row(Name(0)).has_value());
  EXPECT_EQ(det.vanished, std::set<std::string>{Row(Name(0))->ItemID});

  // The vault's head is written back.
  Report r;
  ASSERT_FALSE(Cycle(&r)) << "cycle";
  EXPECT_EQ(Value(Name(0)), "v0");
  EXPECT_NE(std::find(r.Attention.begin(), r.Attention.end(),
                      Attention{"repaired_vanished", "", Row(Name(0))->ItemID, Name(0)}),
            r.Attention.end());
}

TEST_F(Detection, ASecretWrittenOverADeletedItemsMarkerIsNewOnlyWhenWrittenAfterTheDeletion) {
  struct Case {
    const char* name;
    int64_t deletedAtMS;  // the tombstone's signing time
    bool fresh;           // pushed as a new item rather than kept
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int n = 0;
  for (const Case& c : {Case{"deleted after the local write", now + 3'600'000, false},
                        Case{"deleted before the local write", now - 3'600'000, true}}) {
    const std::string ref = "BACK_" + std::to_string(n++);
    const std::string item = RemoteCreate(ref, "v1");
    ASSERT_FALSE(Cycle()) << c.name;
    RemoteDelete(item, c.deletedAtMS);
    ASSERT_FALSE(Cycle()) << c.name;
    ASSERT_FALSE(Value(ref).has_value());
    ASSERT_EQ(Row(ref)->ValueMAC, kZeroMAC);
    Set(ref, "again");
    detection det = Detect();
    EXPECT_EQ(det.kept.count(ref) > 0, !c.fresh) << c.name;
    const bool created = det.creates.count(ref) > 0;
    EXPECT_EQ(created, c.fresh) << c.name;
    if (created) {
      EXPECT_EQ(det.creates.at(ref)->row->ItemID, item);
      EXPECT_EQ(det.changedItems.count(item), 1u);
    } else {
      // Kept: nothing goes out, the marker row follows the entry.
      EXPECT_TRUE(det.changes.empty()) << c.name;
      ASSERT_EQ(det.keptUpdates.count(NameMAC(ref)), 1u);
      EXPECT_EQ(det.keptUpdates.at(NameMAC(ref)).EntrySeq, EntrySeq(ref));
      EXPECT_EQ(det.attention, (std::vector<Attention>{{"skipped_repair", "", item, ref}}));
    }
    Delete(ref);
  }
}

TEST_F(Detection, DistrustfulModesReadEveryMappedEntryAndTurnNoMissingOneIntoADeletion) {
  SyncRemote(3);
  Delete(Name(0));
  const std::string gen = Detect().snap->Generation;
  ASSERT_FALSE(gen.empty());
  struct Case {
    std::string generation;  // stored as "index_generation"
    int64_t indexSeq;        // stored as "index_seq" when above 0
    std::string mode;
  };
  // The stored position only moves forward, so the cases go in that order.
  for (const Case& c : {Case{gen, 0, "normal"}, Case{"another-index", 0, "replaced"},
                        Case{gen, 1'000'000, "restore"}}) {
    Error err = e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(tx.SetMetaString(bg_, "index_generation", c.generation));
      if (c.indexSeq > 0) ZV_TRY_STATUS(tx.SetMetaInt(bg_, "index_seq", c.indexSeq));
      return {};
    });
    ASSERT_FALSE(err) << err.Message();
    detection det = Detect();
    EXPECT_EQ(det.mode, c.mode);
    const bool distrust = c.mode != "normal";
    // The two live entries are read only when sequence numbers are not
    // trusted; the missing one is a deletion only when they are.
    EXPECT_EQ(det.values.size(), distrust ? 2u : 0u) << c.mode;
    EXPECT_EQ(det.changes.size(), distrust ? 0u : 1u) << c.mode;
    EXPECT_EQ(det.vanished.size(), distrust ? 1u : 0u) << c.mode;
  }
}

// A detection that takes its MACs from an earlier one of the cycle finds
// exactly what a fresh one finds: a profile edit, a value edit and a new
// secret made in between each show, with the MACs a fresh detection takes.
TEST_F(Detection, ReusingAnEarlierDetectionsMACsMissesNoEditMadeSince) {
  SyncRemote(3);
  const detection earlier = Detect();
  ASSERT_TRUE(earlier.changes.empty());

  secrets::ProfilePatch patch;
  patch.SetText(secrets::ProfileMember::kDescription, "now described");
  auto annotated = v_->store->Annotate(bg_, Name(1), "ada", patch);
  ASSERT_TRUE(annotated.ok()) << annotated.error().Message();
  Set(Name(2), "edited");
  Set("NEW", "x");

  auto reused = detect(bg_, *e_, SyncOptions{}, &earlier);
  ASSERT_TRUE(reused.ok()) << reused.error().Message();
  const detection fresh = Detect();
  ASSERT_EQ(reused->changes.size(), 3u);
  ASSERT_EQ(reused->changes.size(), fresh.changes.size());
  for (size_t i = 0; i < fresh.changes.size(); ++i) {
    const LocalChange& a = reused->changes[i];
    const LocalChange& b = fresh.changes[i];
    EXPECT_EQ(a.ref, b.ref);
    EXPECT_EQ(a.nameMAC, b.nameMAC) << b.ref;
    EXPECT_EQ(a.valueMAC, b.valueMAC) << b.ref;
    EXPECT_EQ(a.metaMAC, b.metaMAC) << b.ref;
  }
  EXPECT_EQ(reused->nameOf, fresh.nameOf);
  EXPECT_EQ(reused->seqOnly, fresh.seqOnly);
  EXPECT_NE(reused->metaOf.at(Name(1)), earlier.metaOf.at(Name(1)));
  EXPECT_EQ(reused->metaOf, fresh.metaOf);

  // MACs taken under another local state key are never taken.
  const std::string lsk = e_->dev.LSK;
  e_->dev.LSK = std::string(32, '\x0b');
  auto rekeyed = detect(bg_, *e_, SyncOptions{}, &earlier);
  ASSERT_TRUE(rekeyed.ok()) << rekeyed.error().Message();
  const detection underNewKey = Detect();
  e_->dev.LSK = lsk;
  EXPECT_EQ(rekeyed->nameOf, underNewKey.nameOf);
  EXPECT_NE(rekeyed->nameOf.at(Name(0)), earlier.nameOf.at(Name(0)));
  EXPECT_EQ(rekeyed->metaOf, underNewKey.metaOf);
}

}  // namespace
}  // namespace zv::secretsync
