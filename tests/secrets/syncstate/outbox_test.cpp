/*
 * Tests the outbox, a stored queue of API requests waiting to be sent, and the recorded heads of
 * the change log. A request is enqueued under an idempotency key, collects failed attempts, and
 * leaves the queue when completed, either by id or because its record digest is found among the
 * logged ones. It can also be rebuilt in place under a new key. ItemRowFor and AuditRow build
 * valid rows, and each test changes just the fields it is about. Log heads follow their own rule:
 * positions grow by one and a recorded head never changes.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace zv::syncstate {
namespace {

using namespace testfix;

// A valid item row. The digest follows from the item number, which LoggedItemWritesAreCompleted
// relies on to match rows with logged records.
OutboxRow ItemRowFor(int item, const std::string& key, std::string body = "{\"r\":1}") {
  OutboxRow r;
  r.Kind = "item";
  r.ItemID = ID(item);
  r.Method = "PUT";
  r.Path = "/v1/vaults/v/items/" + ID(item);
  r.Body = std::move(body);
  r.IdempotencyKey = key;
  r.RecordDigest = Digest(item);
  r.CreatedAtMS = 1000;
  return r;
}

// A valid row of the other kind: it has no item id or record digest, and its body is empty, which
// is allowed.
OutboxRow AuditRow(const std::string& key) {
  OutboxRow r;
  r.Kind = "audit";
  r.Method = "POST";
  r.Path = "/v1/vaults/v/audit";
  r.Body = "";
  r.IdempotencyKey = key;
  r.CreatedAtMS = 2000;
  return r;
}

// Keys used across the tests, all within the allowed length and characters. The prefix is only for
// the reader: the rebuild test puts kKey1 on an item row as well.
const std::string kKey1 = "audit.AAAAAAAAAAAAAAAAAAAAAA";
const std::string kKey2 = "item.BBBBBBBBBBBBBBBBBBBBBB";
const std::string kKey3 = "item.CCCCCCCCCCCCCCCCCCCCCC";

// Enqueue turns the Error of the transaction and the id set inside it into one Result, so tests
// can check either.
struct SyncStateOutbox : StoreTest {
  Result<int64_t> Enqueue(const OutboxRow& r) {
    int64_t id = 0;
    Error e = Do([&](Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(id, tx.EnqueueOutbox(Bg(), r));
      return {};
    });
    if (e) return e;
    return id;
  }
  std::vector<OutboxRow> Pending() {
    return Read([&](Tx& tx) { return tx.PendingOutbox(Bg()); });
  }
};

// Ids grow in the order of enqueueing and Pending returns rows in that order with their contents
// unchanged.
TEST_F(SyncStateOutbox, RowsQueueInOrderAndRoundTrip) {
  OutboxRow audit = AuditRow(kKey1);
  // The length is given because the first byte is zero and would otherwise end the string. The
  // bytes are not valid UTF-8, so the body has to be kept as binary.
  OutboxRow item = ItemRowFor(1, kKey2, std::string("\x00\xff\x01", 3));
  auto a = Enqueue(audit);
  auto b = Enqueue(item);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LT(*a, *b);
  audit.ID = *a;
  item.ID = *b;
  EXPECT_EQ(Pending(), (std::vector<OutboxRow>{audit, item}));
  // The body is a BLOB, the empty one included, and the absent columns NULL.
  std::optional<std::string> types;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    // Asks SQLite for the storage types of the audit row, since an empty string and NULL could
    // look alike once read back.
    ZV_ASSIGN_OR_RETURN(
        types, txAccess::SingleText(tx, Bg(),
                                    "SELECT typeof(body) || ',' || typeof(item_id) || ',' || "
                                    "typeof(record_digest) || ',' || typeof(last_error) "
                                    "FROM outbox WHERE id = ?",
                                    {*a}));
    return {};
  }));
  EXPECT_EQ(types, std::optional<std::string>("blob,null,null,null"));
}

// Enqueueing an equal request under a known key returns the existing id and adds no row. If
// method, path, body, item or record digest differs, the key is refused.
TEST_F(SyncStateOutbox, SameKeyIsTheSameRequestOrRefused) {
  auto first = Enqueue(ItemRowFor(1, kKey2));
  ASSERT_TRUE(first.ok());
  OutboxRow again = ItemRowFor(1, kKey2);
  again.CreatedAtMS = 99;  // not compared
  auto second = Enqueue(again);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Pending().size(), 1u);
  // One changed field per step, so each comparison is tested alone.
  for (const auto& change : std::vector<std::function<void(OutboxRow&)>>{
           [](OutboxRow& r) { r.Body = "{\"r\":2}"; }, [](OutboxRow& r) { r.Method = "POST"; },
           [](OutboxRow& r) { r.Path += "x"; }, [](OutboxRow& r) { r.RecordDigest = Digest(9); },
           [](OutboxRow& r) { r.ItemID = ID(9); }}) {
    OutboxRow r = ItemRowFor(1, kKey2);
    change(r);
    auto e = Enqueue(r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(),
              "syncstate: invalid input: idempotency key reused for a different request");
  }
}

// Each case starts from a valid item row and changes it. The lower cases sit just inside the
// limits that the upper ones cross.
TEST_F(SyncStateOutbox, RowRulesInOrder) {
  struct Case {
    std::function<void(OutboxRow&)> change;
    std::string detail;  // empty: accepted
  };
  // Limits seen here: a body up to 262144 bytes, a key of 16 to 128 characters made of letters,
  // digits, dot, underscore, hyphen and colon, and a path below /v1/ without query, fragment,
  // blank or line break. The audit case clears the digest but keeps the item id, so one of the two
  // is enough for a refusal.
  std::vector<Case> cases = {
      {[](OutboxRow& r) { r.RecordDigest.clear(); },
       "an item outbox row needs an item id and a record digest"},
      {[](OutboxRow& r) { r.ItemID = "x"; },
       "an item outbox row needs an item id and a record digest"},
      {[](OutboxRow& r) {
         r.Kind = "audit";
         r.RecordDigest.clear();
       },
       "only item outbox rows carry an item id or record digest"},
      {[](OutboxRow& r) { r.Kind = "Item"; }, "unknown outbox kind"},
      {[](OutboxRow& r) { r.Method = "put"; }, "outbox method must be PUT, POST or DELETE"},
      {[](OutboxRow& r) { r.Method = "GET"; }, "outbox method must be PUT, POST or DELETE"},
      {[](OutboxRow& r) { r.Path = "/v1"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Path = "/v2/x"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Path = "/v1/items?x=1"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Path = "/v1/a#b"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Path = "/v1/a b"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Path = "/v1/a\nb"; }, "outbox path must be a /v1/ API path"},
      {[](OutboxRow& r) { r.Body = std::string(262145, 'b'); }, "outbox body missing or too large"},
      {[](OutboxRow& r) { r.IdempotencyKey = std::string(15, 'k'); }, "malformed idempotency key"},
      {[](OutboxRow& r) { r.IdempotencyKey = "item/AAAAAAAAAAAAAAAA"; },
       "malformed idempotency key"},
      {[](OutboxRow& r) { r.IdempotencyKey = std::string(129, 'k'); }, "malformed idempotency key"},
      {[](OutboxRow& r) { r.CreatedAtMS = 0; }, "outbox row needs a creation time"},
      {[](OutboxRow& r) { r.Path = "/v1/x"; }, ""},
      {[](OutboxRow& r) { r.Path = "/v1/items"; }, ""},
      {[](OutboxRow& r) { r.Body = std::string(262144, 'b'); }, ""},
      {[](OutboxRow& r) { r.Body.clear(); }, ""},
      {[](OutboxRow& r) { r.IdempotencyKey = std::string(16, 'k'); }, ""},
      {[](OutboxRow& r) { r.IdempotencyKey = std::string(128, 'k'); }, ""},
      {[](OutboxRow& r) { r.IdempotencyKey = "a-B_c.d:e0123456789"; }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own key, because accepted rows stay in the queue and a shared key would
    // fail as reused. Cases about the key itself overwrite it.
    OutboxRow r = ItemRowFor(1, "key.unique.number." + std::to_string(n++));
    c.change(r);
    auto got = Enqueue(r);
    if (c.detail.empty()) {
      EXPECT_TRUE(got.ok()) << r.Path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.detail;
      EXPECT_EQ(got.error().Message(), "syncstate: invalid input: " + c.detail);
    }
  }
  OutboxRow audit = AuditRow(kKey1);
  audit.ItemID = ID(1);
  EXPECT_EQ(Enqueue(audit).error().Message(),
            "syncstate: invalid input: only item outbox rows carry an item id or record digest");
}

// Each recorded attempt adds one to the count and replaces the last error.
TEST_F(SyncStateOutbox, AttemptsCountFailedSends) {
  int64_t id = Enqueue(AuditRow(kKey1)).value_or(0);
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.RecordOutboxAttempt(Bg(), id, "network_unavailable"));
    return tx.RecordOutboxAttempt(Bg(), id, "rate_limited");
  }));
  auto rows = Pending();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Attempts, 2);
  EXPECT_EQ(rows[0].LastError, "rate_limited");
  // The capital letter breaks the short code rule.
  EXPECT_EQ(Do([&](Tx& tx) { return tx.RecordOutboxAttempt(Bg(), id, "Rate"); }).Message(),
            "syncstate: invalid input: outbox error must be a short code");
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.CompleteOutbox(Bg(), id));
    return tx.CompleteOutbox(Bg(), id);  // gone already: fine
  }));
  // Completing a missing row is harmless, but recording an attempt must change exactly one row,
  // and this one was deleted above.
  EXPECT_EQ(Do([&](Tx& tx) { return tx.RecordOutboxAttempt(Bg(), id, "x"); }).Message(),
            "syncstate: invalid input: expected one row, changed 0");
}

// An item row is done once its item id and record digest are both among the logged records. Audit
// rows carry neither and stay.
TEST_F(SyncStateOutbox, LoggedItemWritesAreCompleted) {
  int64_t audit = Enqueue(AuditRow(kKey1)).value_or(0);
  ASSERT_TRUE(Enqueue(ItemRowFor(1, kKey2)).ok());
  int64_t pending = Enqueue(ItemRowFor(2, kKey3)).value_or(0);
  int64_t deleted = -1;
  ASSERT_FALSE(Do([&](Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), ID(1), Digest(1)));  // item 1's record landed
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), ID(2), Digest(7)));  // another record of item 2
    ZV_ASSIGN_OR_RETURN(deleted, tx.CompleteLoggedOutbox(Bg()));
    return {};
  }));
  // Only item 1 matches. Item 2 waits with Digest(2) while Digest(7) was logged, so its write has
  // not landed yet.
  EXPECT_EQ(deleted, 1);
  auto rows = Pending();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, audit);
  EXPECT_EQ(rows[1].ID, pending);
}

// A rebuilt row keeps its id, and so its place ahead of later rows, while request, digest, key and
// creation time are replaced.
TEST_F(SyncStateOutbox, RebuildKeepsThePlaceUnderANewKey) {
  int64_t first = Enqueue(ItemRowFor(1, kKey2)).value_or(0);
  int64_t second = Enqueue(AuditRow(kKey1)).value_or(0);
  // Gives the row an attempt and an error, so the comparison below can show that both are reset.
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.RecordOutboxAttempt(Bg(), first, "conflict"); }));
  OutboxRow next = ItemRowFor(1, kKey3, "{\"r\":2}");
  next.RecordDigest = Digest(5);
  next.CreatedAtMS = 3000;
  ASSERT_FALSE(Do([&](Tx& tx) { return tx.RebuildOutbox(Bg(), first, next); }));
  auto rows = Pending();
  ASSERT_EQ(rows.size(), 2u);
  next.ID = first;
  EXPECT_EQ(rows[0], next);  // attempts and error reset
  EXPECT_EQ(rows[1].ID, second);

  struct Case {
    int64_t id;
    OutboxRow row;
    std::string message;
  };
  // After the rebuild the row's current key is kKey3, so this one is not new.
  OutboxRow same_key = ItemRowFor(1, kKey3);
  OutboxRow other_item = ItemRowFor(2, "item.DDDDDDDDDDDDDDDDDDDDDD");
  OutboxRow other_kind = AuditRow("audit.EEEEEEEEEEEEEEEEEEEEEE");
  // kKey1 is held by the audit row.
  OutboxRow taken = ItemRowFor(1, kKey1);
  for (const Case& c : std::vector<Case>{
           {first, same_key,
            "syncstate: invalid input: a rebuilt outbox row needs a new idempotency key"},
           {first, other_item,
            "syncstate: invalid input: a rebuilt outbox row must keep its kind and item"},
           {first, other_kind,
            "syncstate: invalid input: a rebuilt outbox row must keep its kind and item"},
           {99, ItemRowFor(1, "item.FFFFFFFFFFFFFFFFFFFFFF"),
            "syncstate: invalid input: outbox row does not exist"}}) {
    EXPECT_EQ(Do([&](Tx& tx) { return tx.RebuildOutbox(Bg(), c.id, c.row); }).Message(), c.message);
  }
  // The key differs from the row's own, so it passes that check and fails on SQLite's unique
  // constraint. Only the start of the message is compared; the rest is left open.
  Error clash = Do([&](Tx& tx) { return tx.RebuildOutbox(Bg(), first, taken); });
  EXPECT_EQ(clash.Message().rfind("syncstate: write: UNIQUE constraint failed", 0), 0u)
      << clash.Message();
}

// A head goes in at the position after the last, or again with the same value at a recorded one. A
// different head there is a rollback.
TEST_F(SyncStateOutbox, ChangeLogHeadsGrowWithoutGaps) {
  auto put = [&](int64_t seq, std::string head) {
    return Do([&](Tx& tx) { return tx.PutLogHead(Bg(), seq, head); });
  };
  // A value the store would not return, so the comparison below proves that the read took place.
  LogHead last{-1, "x"};
  std::optional<std::string> at0;
  ASSERT_FALSE(st->View(Bg(), [&](Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(last, tx.LastLogHead(Bg()));
    ZV_ASSIGN_OR_RETURN(at0, tx.LogHeadAt(Bg(), 0));
    return {};
  }));
  // An empty log stands at position 0 with an empty head. That position needs no row, and writing
  // to it is refused below.
  EXPECT_EQ(last, (LogHead{0, ""}));
  EXPECT_EQ(at0, std::optional<std::string>(""));
  // The last position is 0, so 1 has to come before 2.
  EXPECT_EQ(put(2, Digest(2)).Message(),
            "syncstate: invalid input: change-log head at log_seq 2 does not follow the last "
            "recorded position");
  ASSERT_FALSE(put(1, Digest(1)));
  ASSERT_FALSE(put(2, Digest(2)));
  ASSERT_FALSE(put(1, Digest(1)));
  Error back = put(1, Digest(9));
  EXPECT_TRUE(errors::Is(back, ErrRollback()));
  EXPECT_EQ(back.Message(),
            "syncstate: refused a change that would move sync state backwards: change-log head at "
            "log_seq 1 differs from the recorded one");
  EXPECT_EQ(put(0, Digest(1)).Message(), "syncstate: invalid input: malformed change-log head");
  // Position 3 would be the next one, so only the form of the head is at fault.
  EXPECT_EQ(put(3, ID(1)).Message(), "syncstate: invalid input: malformed change-log head");
  last = Read([&](Tx& tx) { return tx.LastLogHead(Bg()); });
  EXPECT_EQ(last, (LogHead{2, Digest(2)}));
  Error neg = st->View(Bg(), [](Tx& tx) { return tx.LogHeadAt(Bg(), -1).error(); });
  EXPECT_EQ(neg.Message(), "syncstate: invalid input: negative log_seq");
}

// A damaged head matters only to a read that reaches it. The rows are planted with SQL because
// PutLogHead refuses a bad head as well as the gap between 1 and 3.
TEST_F(SyncStateOutbox, CorruptChangeLogHeadsAreReported) {
  ASSERT_FALSE(Do([](Tx& tx) -> Error {
    ZV_TRY_STATUS(txAccess::ExecOne(
        tx, Bg(), "INSERT INTO log_heads (log_seq, log_head) VALUES (1, 'bad')", {}));
    return txAccess::ExecOne(tx, Bg(), "INSERT INTO log_heads (log_seq, log_head) VALUES (3, ?)",
                             {Digest(3)});
  }));
  Error at = st->View(Bg(), [](Tx& tx) { return tx.LogHeadAt(Bg(), 1).error(); });
  EXPECT_EQ(at.Message(), "syncstate: stored change-log head is corrupt");
  // Damaged storage is neither a caller's mistake nor a rollback, so neither error kind may match.
  EXPECT_FALSE(errors::Is(at, ErrInvalidInput()));
  EXPECT_FALSE(errors::Is(at, ErrRollback()));
  // Row 3 is sound and last, so the damaged row 1 does not disturb this read.
  auto last = Read([&](Tx& tx) { return tx.LastLogHead(Bg()); });
  EXPECT_EQ(last, (LogHead{3, Digest(3)}));
  // With the corrupt one last, reading the last head reports it.
  ASSERT_FALSE(Do([](Tx& tx) {
    return txAccess::ExecOne(tx, Bg(), "DELETE FROM log_heads WHERE log_seq = 3", {});
  }));
  Error last_err = st->View(Bg(), [](Tx& tx) { return tx.LastLogHead(Bg()).error(); });
  EXPECT_EQ(last_err.Message(), "syncstate: stored change-log head is corrupt");
}

// The default row, the code X and position 0 would fail their own checks, so this shows that the
// read-only refusal comes before them.
TEST_F(SyncStateOutbox, WritesInsideAReadTransactionAreRefusedFirst) {
  std::vector<std::function<Error(Tx&)>> writes = {
      [](Tx& tx) { return tx.EnqueueOutbox(Bg(), OutboxRow{}).error(); },
      [](Tx& tx) { return tx.RecordOutboxAttempt(Bg(), 1, "X"); },
      [](Tx& tx) { return tx.CompleteOutbox(Bg(), 1); },
      [](Tx& tx) { return tx.CompleteLoggedOutbox(Bg()).error(); },
      [](Tx& tx) { return tx.RebuildOutbox(Bg(), 1, OutboxRow{}); },
      [](Tx& tx) { return tx.PutLogHead(Bg(), 0, ""); },
  };
  ExpectRefusedInView(writes);
}

}  // namespace
}  // namespace zv::syncstate
