/*
 * Checks the audit rows that bracket a relay call, and the lookup of a synced item by name.
 * RelayAuditStart claims the call id and writes a row, RelayAuditFinish sets its outcome, and a
 * sync cycle removes finished rows. The tests read the rows back from the engine's state after
 * these steps, and move the fixture's clock to let a claim lapse.
 */
#include "secrets/secretsync/relaysupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/sealed_fixture.h"

namespace zv::secretsync {
namespace {

class RelaySupport : public sealedfix::SealedSync {
 protected:
  std::vector<syncstate::RelayAuditRow> Rows() {
    std::vector<syncstate::RelayAuditRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      // The limit of 1000 lies well above the 256 rows that the fullest test creates, so no row is
      // cut off.
      ZV_ASSIGN_OR_RETURN(out, tx.RelayAuditRows(bg_, 1000, nullptr));
      return {};
    }));
    return out;
  }
  std::string Call(int n) { return testing::StandinID(90000 + n); }
};

TEST_F(RelaySupport, ACallIDIsAcceptedOnceAlsoAcrossAReopenedEngine) {
  auto first = RelayAuditStart(bg_, *e_, Call(1), "list", "agent-1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto again = RelayAuditStart(bg_, *e_, Call(1), "list", "agent-1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrRelayCallAccepted()));
  ASSERT_FALSE(RelayAuditFinish(bg_, *e_, *first, "ok"));
  auto rows = Rows();
  // The refused repeat leaves a row of its own, marked duplicate, behind the row of the accepted
  // call.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Outcome, "ok");
  EXPECT_EQ(rows[1].Outcome, "duplicate");

  // Closed before the same state is opened again, so the claim can only come from what was stored.
  ASSERT_FALSE(e_->Close());
  auto reopened = v_->Open(bg_);
  ASSERT_TRUE(reopened.ok());
  e_ = std::move(reopened).value();
  // The new engine has to be put back on the fixture's clock, or moving now_ below would not age
  // the claim.
  e_->now = [this] { return Clock::time_point(std::chrono::milliseconds(now_)); };
  auto replay = RelayAuditStart(bg_, *e_, Call(1), "list", "agent-1");
  EXPECT_TRUE(errors::Is(replay.error(), ErrRelayCallAccepted()));
  // Thirty-one days on the claim has lapsed.
  now_ += 31LL * 24 * 3600 * 1000;
  EXPECT_TRUE(RelayAuditStart(bg_, *e_, Call(1), "list", "agent-1").ok());
}

TEST_F(RelaySupport, AnOutcomeOutsideTheListLeavesTheRowStarted) {
  auto call = RelayAuditStart(bg_, *e_, Call(2), "run", "agent-1");
  ASSERT_TRUE(call.ok());
  // Finish returns an error here, because expired is not an outcome it accepts.
  EXPECT_TRUE(RelayAuditFinish(bg_, *e_, *call, "expired"));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Outcome, "started");
  // An invalid tool or client id writes nothing at all.
  EXPECT_FALSE(RelayAuditStart(bg_, *e_, Call(3), "format_disk", "agent-1").ok());
  EXPECT_FALSE(RelayAuditStart(bg_, *e_, Call(4), "list", "").ok());
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RelaySupport, AFullQueueRefusesTheCallAndLeavesItsIDUnclaimed) {
  // Uses ids 100 to 355, so 999 is a new id and is refused for lack of room, not as a repeat.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(RelayAuditStart(bg_, *e_, Call(100 + i), "list", "agent-1").ok()) << i;
  }
  auto full = RelayAuditStart(bg_, *e_, Call(999), "list", "agent-1");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(errors::Is(full.error(), ErrRelayAuditFull()));
  const int64_t oldest = Rows()[0].Seq;
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
    return tx.DeleteRelayAudit(bg_, {oldest});
  }));
  // Had the refused start claimed 999, this would fail as already accepted although a row is free
  // again.
  EXPECT_TRUE(RelayAuditStart(bg_, *e_, Call(999), "list", "agent-1").ok());
}

TEST_F(RelaySupport, ACycleLeavesARunningCallsRowAndSendsItOnceFinished) {
  ASSERT_FALSE(Cycle());
  auto running = RelayAuditStart(bg_, *e_, Call(5), "run", "agent-1");
  auto done = RelayAuditStart(bg_, *e_, Call(6), "list", "agent-1");
  ASSERT_TRUE(running.ok() && done.ok());
  ASSERT_FALSE(RelayAuditFinish(bg_, *e_, *done, "ok"));
  // The finished row goes although an older one is still running, so an open call does not hold up
  // those behind it.
  ASSERT_FALSE(Cycle());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Seq, running->seq);
  ASSERT_FALSE(RelayAuditFinish(bg_, *e_, *running, "denied"));
  ASSERT_FALSE(Cycle());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RelaySupport, SyncedItemGivesTheSyncedFactsOfAName) {
  zvv1::ItemPayload high;
  high.Name = "HIGH";
  high.Value_ = "h";
  high.Sensitivity = "high";
  high.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
  const std::string id = RemoteCreatePayload(high);
  ASSERT_FALSE(Cycle());
  auto got = ReadSyncedItem(bg_, *e_, "HIGH");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Synced);
  EXPECT_EQ(got->ItemID, id);
  EXPECT_EQ(got->Revision, 1);
  EXPECT_EQ(got->Sensitivity, "high");
  EXPECT_FALSE(got->Conflict);
  // An unknown name is not an error: it reads as unsynced, with an empty item id and normal
  // sensitivity.
  auto none = ReadSyncedItem(bg_, *e_, "NOBODY");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Synced);
  EXPECT_EQ(none->ItemID, "");
  EXPECT_EQ(none->Sensitivity, "normal");
}

}  // namespace
}  // namespace zv::secretsync
