/*
 * Exercises the sync state records for relay audits, relay call ids, handled sealed operations and
 * profile origins. Writes go through transactions, and the tests then read the rows back in a
 * later transaction or compare the exact error message. Clock values and the set of running calls
 * are passed in as arguments, so a time limit can be hit to the millisecond without waiting. Where
 * the stored text itself matters, raw SQL goes around the typed methods, either to read a column
 * or to plant a broken row. The last test offers the write methods to a read-only view.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace zv::syncstate {
namespace {

using namespace testfix;

// Milliseconds in one day, 24 * 60 * 60 * 1000. The claim test builds its times from this unit and
// adds 1 to step just over a limit.
constexpr int64_t kDay = 86400000;

// Each helper runs its own transaction, so a row written by one call is there for the next one to
// read.
struct SyncStateRelay : StoreTest {
  Result<int64_t> Insert(const RelayAuditRow& r) {
    int64_t seq = 0;
    // The transaction function can return nothing but an Error, so the sequence number leaves
    // through the captured variable. A refused insert returns early from the macro and its error
    // is handed back in place of the number.
    Error e = Do([&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(seq, tx.InsertRelayAudit(Bg(), r));
      return {};
    });
    if (e) return e;
    return seq;
  }
  // Without a predicate no call counts as running, so no row is held back.
  std::vector<RelayAuditRow> Rows(int64_t limit, std::function<bool(int64_t)> running = {}) {
    return Read([&](Tx& tx) { return tx.RelayAuditRows(Bg(), limit, running); });
  }
  // A claim that is turned down is an ordinary false, not an error. A real error fails the
  // expectation and also leaves the result false.
  bool Claim(const std::string& id, int64_t now) {
    bool claimed = false;
    EXPECT_FALSE(Do([&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(claimed, tx.ClaimRelayCall(Bg(), id, now));
      return {};
    }));
    return claimed;
  }
};

// The 0 is not the stored sequence number; that one comes back from Insert. Client and time are
// fixed, so two rows made here differ in outcome and tool alone.
RelayAuditRow Call(std::string outcome = "started", std::string tool = "secrets.get") {
  return RelayAuditRow{0, std::move(tool), "client-1", std::move(outcome), 1000};
}

TEST_F(SyncStateRelay, QueueIsLimitedButFinishingAlwaysLands) {
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    // Fills the queue exactly to its limit of 256 rows, in one transaction.
    for (int i = 0; i < 256; ++i) ZV_TRY_STATUS(tx.InsertRelayAudit(Bg(), Call()).error());
    return {};
  }));
  // The 257th row is refused, and the count below shows that nothing was added.
  auto full = Insert(Call());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Identity(), ErrRelayAuditFull().Identity());  // unwrapped
  int64_t count = 0;
  count = Read([&](Tx& tx) { return tx.RelayAuditCount(Bg()); });
  EXPECT_EQ(count, 256);
  // A finished call whose row was uploaded already is queued again, full or not.
  ASSERT_FALSE(Do([](Tx& tx) { return tx.FinishRelayAudit(Bg(), 9999, Call("ok")); }));
  auto rows = Rows(1000);
  // No row has number 9999, so finishing had to add one: 256 + 1. The limit binds new calls but
  // not finished ones, or the result of a call would be lost.
  ASSERT_EQ(rows.size(), 257u);
  EXPECT_EQ(rows.back().Outcome, "ok");
  EXPECT_GT(rows.back().Seq, 256);
}

// The finishing row has the same tool, client and time as the stored one, so the outcome is the
// one visible change. The sequence number must stay, and no second row may appear.
TEST_F(SyncStateRelay, FinishSetsTheOutcomeInPlace) {
  int64_t seq = Insert(Call()).value_or(0);
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.FinishRelayAudit(Bg(), seq, Call("denied")); }));
  auto rows = Rows(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (RelayAuditRow{seq, "secrets.get", "client-1", "denied", 1000}));
}

TEST_F(SyncStateRelay, RowRule) {
  struct Case {
    RelayAuditRow row;
    std::string detail;  // empty: accepted
  };
  // The tool name may have 1 to 256 bytes of printable ASCII: tab, the delete character 0x7f and
  // the two UTF-8 bytes of an accented letter are refused. Outcome and client must not be empty.
  // The largest time accepted is kMaxSafeInt itself; one more, or -1, is malformed.
  std::vector<Case> cases = {
      {Call("started", std::string(256, 't')), ""},
      {Call("started", std::string(257, 't')), "malformed relay audit row"},
      {Call("started", ""), "malformed relay audit row"},
      {Call("started", "a\tb"), "malformed relay audit row"},
      {Call("started", "a\x7f"), "malformed relay audit row"},
      {Call("started", "caf\xc3\xa9"), "malformed relay audit row"},
      {Call(""), "malformed relay audit row"},
      {RelayAuditRow{0, "t", "", "ok", 1}, "malformed relay audit row"},
      {RelayAuditRow{0, "t", "c", "ok", -1}, "malformed relay audit time"},
      {RelayAuditRow{0, "t", "c", "ok", zvv1::kMaxSafeInt + 1}, "malformed relay audit time"},
      {RelayAuditRow{0, "t", "c", "ok", zvv1::kMaxSafeInt}, ""},
  };
  for (const Case& c : cases) {
    auto got = Insert(c.row);
    if (c.detail.empty()) {
      EXPECT_TRUE(got.ok()) << c.row.Tool;
    } else {
      ASSERT_FALSE(got.ok()) << c.row.Tool;
      EXPECT_EQ(got.error().Message(), "syncstate: invalid input: " + c.detail);
      // Finishing applies the same rule as inserting, with the same message, since it may have to
      // add the row itself.
      EXPECT_EQ(Do([&](Tx& tx) { return tx.FinishRelayAudit(Bg(), 1, c.row); }).Message(),
                "syncstate: invalid input: " + c.detail);
    }
  }
}

TEST_F(SyncStateRelay, BatchesSkipCallsStillRunning) {
  int64_t s1 = Insert(Call()).value_or(0);
  int64_t s2 = Insert(Call("duplicate")).value_or(0);
  int64_t s3 = Insert(Call()).value_or(0);
  Insert(Call("ok")).value_or(0);
  // Both s1 and s3 have the outcome "started", but only s1 is running here. The predicate decides
  // what is skipped, not the stored outcome.
  auto running = [&](int64_t seq) { return seq == s1; };
  // The limit counts rows after the skipping. If it were applied first, s1 would use up one of the
  // two places and only s2 would come back.
  auto rows = Rows(2, running);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Seq, s2);
  EXPECT_EQ(rows[1].Seq, s3);
  EXPECT_EQ(Rows(2).front().Seq, s1);  // no predicate: nothing is running
  EXPECT_TRUE(Rows(0).empty());
  // The numbers may come in any order, and 777, which has no row, is no error. The rows for s3 and
  // the last insert remain.
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.DeleteRelayAudit(Bg(), {s2, s1, 777}); }));
  EXPECT_EQ(Rows(10).size(), 2u);
}

// A claim holds its id for 30 days, limit included. With t0 at day 100, a claim at day 130 fails
// and one a millisecond later succeeds. The refused attempts in between do not extend the hold, or
// that last claim would fail too.
TEST_F(SyncStateRelay, CallIdsAreClaimedOncePerThirtyDays) {
  int64_t t0 = 100 * kDay;
  EXPECT_TRUE(Claim("call-1", t0));
  EXPECT_FALSE(Claim("call-1", t0 + 60000));
  EXPECT_FALSE(Claim("call-1", t0 + 30 * kDay));  // exactly 30 days: still held
  EXPECT_TRUE(Claim("call-1", t0 + 30 * kDay + 1));
  EXPECT_FALSE(Claim("call-1", t0 + 31 * kDay));  // the new claim's time counts
  // An id has the same 256-byte limit as a tool name and may not hold a newline. The last case has
  // a valid id, so that the time is what gets refused.
  for (auto [id, now, detail] : std::vector<std::tuple<std::string, int64_t, std::string>>{
           {"", 1, "malformed relay call id"},
           {std::string(257, 'c'), 1, "malformed relay call id"},
           {"a\nb", 1, "malformed relay call id"},
           {"ok", -1, "malformed relay call time"}}) {
    Error e = Do([&](Tx& tx) { return tx.ClaimRelayCall(Bg(), id, now).error(); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: " + detail);
  }
}

TEST_F(SyncStateRelay, SealedWritesGoFromPendingToFinalOnce) {
  // The outcome passed here is ignored: the stored row reads "pending" whatever the caller wrote.
  SealedHandledRow pending{ID(1), 500, 600, "whatever", ID(2), 17};
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.MarkSealedPending(Bg(), pending); }));
  auto read = [&](int id) { return Read([&](Tx& tx) { return tx.SealedHandled(Bg(), ID(id)); }); };
  EXPECT_EQ(read(1), std::optional<SealedHandledRow>(
                         SealedHandledRow{ID(1), 500, 600, "pending", ID(2), 17}));
  // Of the final row, the second time, the outcome and the other id are taken: 600 becomes 700 and
  // ID(2) becomes ID(3). The 900 and the 0 are dropped in favour of the stored 500 and 17.
  ASSERT_FALSE(Do([&](Tx& tx) {
    return tx.MarkSealedHandled(Bg(), SealedHandledRow{ID(1), 900, 700, "applied", ID(3), 0});
  }));
  // The pending row keeps its own time and store sequence.
  EXPECT_EQ(read(1), std::optional<SealedHandledRow>(
                         SealedHandledRow{ID(1), 500, 700, "applied", ID(3), 17}));

  // With no pending row first, the row's own time 50 is stored, but its sequence 9 becomes 0. A
  // store sequence can enter only through the pending step.
  ASSERT_FALSE(Do([&](Tx& tx) {
    return tx.MarkSealedHandled(Bg(), SealedHandledRow{ID(4), 50, 60, "applied", "", 9});
  }));
  EXPECT_EQ(read(4),
            std::optional<SealedHandledRow>(SealedHandledRow{ID(4), 50, 60, "applied", "", 0}));
  // A final row is closed to both calls: it can be neither finished again nor put back to pending.
  // The stored outcome is still "applied" afterwards.
  Error again = Do([&](Tx& tx) {
    return tx.MarkSealedHandled(Bg(), SealedHandledRow{ID(4), 50, 70, "refused", "", 0});
  });
  EXPECT_EQ(again.Message(), "syncstate: invalid input: sealed operation already handled");
  Error pend = Do([&](Tx& tx) {
    return tx.MarkSealedPending(Bg(), SealedHandledRow{ID(4), 1, 1, "", "", 0});
  });
  EXPECT_EQ(pend.Message(),
            "syncstate: invalid input: pending sealed operation conflicts with a stored row");
  EXPECT_EQ(read(4)->Outcome, "applied");
  EXPECT_EQ(read(9), std::nullopt);

  struct Case {
    SealedHandledRow row;
    std::string detail;
  };
  // Each case breaks one field of a valid row. The second id may be empty but not malformed, and
  // "pending" is no final outcome, so it cannot be set through this call.
  for (const Case& c : std::vector<Case>{
           {{"x", 1, 1, "applied", "", 0}, "malformed id"},
           {{ID(5), 1, 1, "applied", "x", 0}, "malformed id"},
           {{ID(5), -1, 1, "applied", "", 0}, "malformed sealed operation time"},
           {{ID(5), 1, zvv1::kMaxSafeInt + 1, "applied", "", 0}, "malformed sealed operation time"},
           {{ID(5), 1, 1, "applied", "", -1}, "malformed sealed operation time"},
           {{ID(5), 1, 1, "pending", "", 0}, "unknown sealed operation outcome"}}) {
    Error e = Do([&](Tx& tx) { return tx.MarkSealedHandled(Bg(), c.row); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: " + c.detail);
  }
}

// With now 1000 and 500 to keep, the cutoff is 500. The later times are 200, 900 and 950, so the
// first row goes, even though it is still pending.
TEST_F(SyncStateRelay, PruningSealedRecordsUsesTheLaterTime) {
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.MarkSealedPending(Bg(), SealedHandledRow{ID(1), 100, 200, "", "", 0}));
    ZV_TRY_STATUS(tx.MarkSealedHandled(Bg(), SealedHandledRow{ID(2), 100, 900, "refused", "", 0}));
    return tx.MarkSealedHandled(Bg(), SealedHandledRow{ID(3), 950, 100, "applied", "", 0});
  }));
  int64_t n = -1;
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(n, tx.PruneSealedHandled(Bg(), 1000, 500));
    return {};
  }));
  EXPECT_EQ(n, 1);  // only the pending one is older than 500 on both times
  // The retention must be above zero and the clock must not be negative.
  for (auto [now, keep] : std::vector<std::pair<int64_t, int64_t>>{{1000, 0}, {-1, 5}}) {
    Error e = Do([&](Tx& tx) { return tx.PruneSealedHandled(Bg(), now, keep).error(); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: malformed sealed retention");
  }
}

TEST_F(SyncStateRelay, ProfileOriginsRoundTripAndAreChecked) {
  std::map<std::string, std::string> origins = {{"description", "sync"}, {"usage_hosts", "local"}};
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.PutProfileOrigins(Bg(), ID(1), 3, {{"description", "sync"}}));
    return tx.PutProfileOrigins(Bg(), ID(2), 1, {});
  }));
  // Reads the column itself, so that the stored JSON text is checked and not just what the typed
  // reader makes of it. No origins are stored as an empty object.
  std::optional<std::string> text, empty;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(
        text, txAccess::SingleText(
                  tx, Bg(), "SELECT origins_json FROM profile_origins WHERE item_id = ?", {ID(1)}));
    ZV_ASSIGN_OR_RETURN(
        empty,
        txAccess::SingleText(tx, Bg(), "SELECT origins_json FROM profile_origins WHERE item_id = ?",
                             {ID(2)}));
    return {};
  }));
  EXPECT_EQ(text, std::optional<std::string>("{\"description\":\"sync\"}"));
  EXPECT_EQ(empty, std::optional<std::string>("{}"));
  // A second put for the same item replaces both the revision and the whole map.
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.PutProfileOrigins(Bg(), ID(1), 4, origins); }));
  std::optional<ProfileOriginsRow> got, none;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(got, tx.ProfileOrigins(Bg(), ID(1)));
    ZV_ASSIGN_OR_RETURN(none, tx.ProfileOrigins(Bg(), ID(3)));
    return {};
  }));
  EXPECT_EQ(got, std::optional<ProfileOriginsRow>(ProfileOriginsRow{ID(1), 4, origins}));
  EXPECT_EQ(none, std::nullopt);

  struct Case {
    std::string item;
    int64_t revision;
    std::map<std::string, std::string> origins;
    std::string detail;
  };
  // Revisions run from 1 to kMaxSafeInt. The key is checked before its value: "usage" with
  // "remote" is wrong in both, and the key is what gets reported.
  for (const Case& c :
       std::vector<Case>{{"x", 1, {}, "malformed id"},
                         {ID(1), 0, {}, "profile origins need a revision"},
                         {ID(1), zvv1::kMaxSafeInt + 1, {}, "profile origins need a revision"},
                         {ID(1), 1, {{"usage", "sync"}}, "unknown profile key"},
                         {ID(1), 1, {{"usage", "remote"}}, "unknown profile key"},
                         {ID(1), 1, {{"tags", "remote"}}, "unknown profile origin"}}) {
    Error e = Do([&](Tx& tx) { return tx.PutProfileOrigins(Bg(), c.item, c.revision, c.origins); });
    EXPECT_EQ(e.Message(), "syncstate: invalid input: " + c.detail);
  }
  // Deleting an item that has no row is no error, so a delete can be repeated.
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.DeleteProfileOrigins(Bg(), ID(1)));
    return tx.DeleteProfileOrigins(Bg(), ID(1));
  }));
}

// The rows are planted with raw SQL because PutProfileOrigins would refuse such values. The reader
// must check the JSON shape, the keys, the origins and the revision again.
TEST_F(SyncStateRelay, CorruptProfileOriginsAreReported) {
  struct Case {
    int64_t revision;
    std::string json;
  };
  int n = 10;
  for (const Case& c : std::vector<Case>{{1, "null"},
                                         {1, "[]"},
                                         {1, "{\"tags\":1}"},
                                         {1, "{\"tagz\":\"sync\"}"},
                                         {1, "{\"tags\":\"remote\"}"},
                                         {1, "{"},
                                         {0, "{}"}}) {
    // A fresh item for each case, ID(11) onwards, keeps the planted rows apart.
    std::string item = ID(++n);
    ASSERT_FALSE(Do([&](Tx& tx) {
      return txAccess::ExecOne(
          tx, Bg(),
          "INSERT INTO profile_origins (item_id, revision, origins_json) VALUES (?, ?, ?)",
          {item, c.revision, c.json});
    }));
    Error e = st->View(Bg(), [&](Tx& tx) { return tx.ProfileOrigins(Bg(), item).error(); });
    EXPECT_EQ(e.Message(), "syncstate: stored profile origins are corrupt") << c.json;
    // Bad stored data is not the caller's mistake, so it must not pass for invalid input.
    EXPECT_FALSE(errors::Is(e, ErrInvalidInput()));
  }
}

// Many of these calls also carry bad arguments, such as an empty call id with time -1. Checking
// the arguments before the transaction would report invalid input in place of the refused write.
TEST_F(SyncStateRelay, WritesInsideAReadTransactionAreRefusedFirst) {
  std::vector<std::function<Error(Tx&)>> writes = {
      [](Tx& tx) { return tx.InsertRelayAudit(Bg(), RelayAuditRow{}).error(); },
      [](Tx& tx) { return tx.FinishRelayAudit(Bg(), 1, RelayAuditRow{}); },
      [](Tx& tx) { return tx.DeleteRelayAudit(Bg(), {1}); },
      [](Tx& tx) { return tx.ClaimRelayCall(Bg(), "", -1).error(); },
      [](Tx& tx) { return tx.MarkSealedPending(Bg(), SealedHandledRow{}); },
      [](Tx& tx) { return tx.MarkSealedHandled(Bg(), SealedHandledRow{}); },
      [](Tx& tx) { return tx.PruneSealedHandled(Bg(), -1, 0).error(); },
      [](Tx& tx) { return tx.PutProfileOrigins(Bg(), "", 0, {}); },
      [](Tx& tx) { return tx.DeleteProfileOrigins(Bg(), ID(1)); },
  };
  ExpectRefusedInView(writes);
}

}  // namespace
}  // namespace zv::syncstate
