#include "secrets/secretsync/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "local_sync_fixture.h"

namespace zv::secretsync {
namespace {

using localfix::LocalSync;

// Three planned store changes in one batch: a remote edit of EDIT, the
// remote deletion of GONE and the remote create of NEW.
class ApplyJournal : public LocalSync {
 protected:
  void SetUp() override {
    LocalSync::SetUp();
    edit_ = RemoteCreate("EDIT", "e1");
    gone_ = RemoteCreate("GONE", "g1");
    ASSERT_FALSE(Cycle());
    RemoteWrite(edit_, "EDIT", "e2");
    RemoteDelete(gone_);
    new_ = RemoteCreate("NEW", "n1");
  }
  // The hook stops the cycle once, at point.
  void StopOnceAt(const std::string& point) {
    e_->crashAt = [this, point](std::string_view at) -> Error {
      if (at != point || stopped_) return {};
      stopped_ = true;
      return Errorf("stopped at {}", at);
    };
  }
  std::string edit_, gone_, new_;
  bool stopped_ = false;
};

struct StopCase {
  std::string point;
  bool storeWritten;  // what the stop left in the store
  bool userEdits;     // the user edits EDIT before the next cycle
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.point << (c.userEdits ? " with a user edit" : "");
}

class ApplyStops : public ApplyJournal, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ApplyStops, ResumeWritesTheStoreOnceAndLosesNoEdit) {
  const StopCase& c = GetParam();
  StopOnceAt(c.point);
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(Journal().size(), 3u);
  EXPECT_EQ(Value("EDIT"), c.storeWritten ? "e2" : "e1");
  EXPECT_EQ(Value("GONE").has_value(), !c.storeWritten);
  EXPECT_EQ(Value("NEW").has_value(), c.storeWritten);
  // The create claims its name ahead of the store write.
  ASSERT_TRUE(Row("NEW").has_value());
  EXPECT_EQ(Row("NEW")->ItemID, new_);
  EXPECT_EQ(Row("NEW")->ValueMAC, kZeroMAC);
  if (c.userEdits) Set("EDIT", "mine");
  const int64_t editSeq = EntrySeq("EDIT"), newSeq = EntrySeq("NEW");

  Report r;
  ASSERT_FALSE(Cycle(&r));
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Value("EDIT"), c.userEdits ? "mine" : "e2");
  EXPECT_FALSE(Value("GONE").has_value());
  EXPECT_EQ(Value("NEW"), "n1");
  if (c.storeWritten) {
    // Recorded from what landed: no entry was written a second time.
    EXPECT_EQ(EntrySeq("NEW"), newSeq);
    EXPECT_EQ(EntrySeq("EDIT"), editSeq);
  }
  // A user edit keeps the mapping of what the user edited from, so it goes
  // out as a change; otherwise the mapping is at the new head.
  EXPECT_EQ(Row("EDIT")->SyncedRevision, c.userEdits ? 1 : 2);
  EXPECT_EQ(Row("GONE")->ValueMAC, kZeroMAC);
  EXPECT_EQ(Row("GONE")->SyncedRevision, 2);
  EXPECT_EQ(Row("NEW")->SyncedRevision, 1);
  EXPECT_NE(Row("NEW")->ValueMAC, kZeroMAC);
  // The user's edit went out with the second cycle's push; the vault had
  // moved on from the revision it was made on, so it waits as a conflict
  // branch to settle, and nothing is left to detect.
  EXPECT_TRUE(Detect().changes.empty());
  const std::string editItem = Row("EDIT")->ItemID;
  std::vector<syncstate::ConflictRow> open;
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(open, tx.Conflicts(bg_, editItem, true));
    return {};
  }));
  EXPECT_EQ(open.size(), c.userEdits ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Points, ApplyStops,
                         ::testing::Values(StopCase{"after_apply_pending", false, false},
                                           StopCase{"after_apply_pending", false, true},
                                           StopCase{"after_store_apply", true, false},
                                           StopCase{"after_store_apply", true, true}));

TEST_F(ApplyJournal, AUserEditBetweenDetectionAndTheBatchSurvivesAndTheRestLands) {
  bool edited = false;
  e_->crashAt = [&](std::string_view at) -> Error {
    if (at == "after_apply_pending" && !edited) {
      edited = true;
      Set("EDIT", "mine");
    }
    return {};
  };
  Report r;
  ASSERT_FALSE(Cycle(&r));
  ASSERT_TRUE(edited);
  EXPECT_EQ(Value("EDIT"), "mine");
  EXPECT_FALSE(Value("GONE").has_value());
  EXPECT_EQ(Value("NEW"), "n1");
  EXPECT_EQ(r.Applied, 2);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Row("EDIT")->SyncedRevision, 1);
  for (const Attention& a : r.Attention) EXPECT_NE(a.Code, "unapplied") << a.Reason;
}

TEST_F(ApplyJournal, ARowOvertakenByANewerHeadIsClearedAndTheNewerHeadApplied) {
  StopOnceAt("after_apply_pending");
  ASSERT_TRUE(Cycle());
  ASSERT_EQ(Journal().size(), 3u);
  const int64_t before = EntrySeq("EDIT");
  RemoteWrite(edit_, "EDIT", "e3");
  {
    // A pull stores the newer head before the journal is replayed.
    Report pulled;
    auto limits = CheckMeta(bg_, *e_);
    ASSERT_TRUE(limits.ok());
    ASSERT_TRUE(PullWithRetry(bg_, *e_, pulled, *limits).ok());
  }
  Report r;
  ASSERT_FALSE(Cycle(&r));
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Value("EDIT"), "e3");
  EXPECT_EQ(Row("EDIT")->SyncedRevision, 3);
  // The overtaken write never reached the store: the replay wrote GONE
  // and NEW, reconciliation wrote EDIT once.
  EXPECT_GT(EntrySeq("EDIT"), before);
  EXPECT_EQ(r.Applied, 3);
}

TEST_F(ApplyJournal, AWriteTheStoreRefusesIsReportedAndTheRestOfTheBatchStands) {
  // A name the vault carries but the store will not hold (an invisible
  // filler character).
  const std::string odd = "ODD\xE3\x85\xA4NAME";
  const std::string item = RemoteCreate(odd, "x");
  Report r;
  ASSERT_FALSE(Cycle(&r));
  EXPECT_FALSE(Value(odd).has_value());
  EXPECT_EQ(Value("EDIT"), "e2");
  EXPECT_FALSE(Value("GONE").has_value());
  EXPECT_EQ(Value("NEW"), "n1");
  EXPECT_EQ(r.Applied, 3);
  EXPECT_NE(std::find(r.Attention.begin(), r.Attention.end(),
                      Attention{"unapplied", "store_refused", item, ""}),
            r.Attention.end());
  EXPECT_TRUE(Journal().empty());
  // Not synced: the head is tried again by the next cycle.
  ASSERT_TRUE(Row(odd).has_value());
  EXPECT_EQ(Row(odd)->SyncedRevision, 0);
  ASSERT_FALSE(Cycle(&r));
  EXPECT_NE(std::find(r.Attention.begin(), r.Attention.end(),
                      Attention{"unapplied", "store_refused", item, ""}),
            r.Attention.end());
}

class CreateMarker : public LocalSync {};

TEST_F(CreateMarker, ClaimsAFreeNameButNeverAnotherItemsLiveMapping) {
  const std::string mine = testing::StandinID(9100), other = testing::StandinID(9101);
  const std::string live(43, 'Q');
  struct Case {
    const char* name;
    std::optional<syncstate::LocalMapRow> before;
    syncstate::LocalMapRow after;
  };
  ApplyPlan p;
  p.itemID = mine;
  p.nameMAC = NameMAC("X");
  p.metaMAC = std::string(43, 'M');
  p.revision = 3;
  const syncstate::LocalMapRow marker{p.nameMAC, mine, 7, kZeroMAC, p.metaMAC, 0, ""};
  const std::vector<Case> cases = {
      {"no row", std::nullopt, marker},
      {"another item's marker", syncstate::LocalMapRow{p.nameMAC, other, 2, kZeroMAC, live, 1, ""},
       marker},
      {"another item's live row",
       syncstate::LocalMapRow{p.nameMAC, other, 2, live, live, 1, ""},
       syncstate::LocalMapRow{p.nameMAC, other, 2, live, live, 1, ""}},
      {"the item's own row keeps its MACs",
       syncstate::LocalMapRow{p.nameMAC, mine, 3, live, live, 2, ""},
       syncstate::LocalMapRow{p.nameMAC, mine, 7, live, live, 2, ""}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(tx.DeleteLocalMap(bg_, p.nameMAC));
      if (c.before) ZV_TRY_STATUS(tx.PutLocalMap(bg_, *c.before));
      return PutCreateMarker(bg_, tx, 7, p);
    })) << c.name;
    EXPECT_EQ(Row("X"), c.after) << c.name;
  }
}

}  // namespace
}  // namespace zv::secretsync
