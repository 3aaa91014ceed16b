// The push against a scripted vault: what each answer does to the row, the
// report and the push, the key renewals, the input-request receipts, and
// the chain moves and outbox preparation that rebuild queued rows.
#include "secrets/secretsync/push.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/reconcile.h"
#include "secrets/secretsync/refusals.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvvhttp/errors.h"
#include "sync_fixture.h"

namespace zv::secretsync {
namespace {

using namespace testfix;

zvvhttp::Response Answer(std::string body) { return zvvhttp::Response{200, std::move(body)}; }

Error Refusal(int status, std::string code, std::map<std::string, json::Value> extra = {}) {
  zvvhttp::APIError api;
  api.Status = status;
  api.Code = std::move(code);
  api.Extra = std::move(extra);
  return zvvhttp::APIErrorValue(api);
}

std::string Accepted(int64_t log_seq, int64_t revision, bool tombstone = false) {
  return R"({"log_seq":)" + std::to_string(log_seq) + R"(,"revision":)" +
         std::to_string(revision) + R"(,"tombstone":)" + (tombstone ? "true" : "false") + "}";
}

// Runs PushOutbox on rows sealed by the test device while tr_ plays the vault: it gives the queued
// answers in order, and calls keeps what was sent. The effects are read back from the store,
// report_ and engine_.
class Push : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_.dev.LSK = std::string(32, '\x07');
    ps_.mv.state.KeyEpoch = 1;
    ps_.vks[1] = kKeyE1;
    limits_.request_body_max_bytes = 262144;
    limits_.envelope_max_bytes = 131072;
    limits_.idempotency_ttl = std::chrono::seconds(86400);
  }

  // Seals a record of this device and queues it.
  syncstate::OutboxRow Queue(const std::string& item, int64_t base, bool tombstone = false,
                             int64_t epoch = 1, const std::string& key = kKeyE1) {
    // Goes through sealRecord and OutboxRowFor, so path, digest and body belong together. Several
    // calls for one item with rising bases form a chain.
    NewRecord in;
    in.itemID = item;
    in.base = base;
    in.tombstone = tombstone;
    in.payload = Live();
    auto rec = sealRecord(engine_, epoch, key, in);
    EXPECT_TRUE(rec.ok()) << rec.error().Message();
    auto row = OutboxRowFor(engine_, *rec);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    if (tombstone) row->IdempotencyKey = "delete." + zvv1::RandomID();
    EXPECT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(row->ID, tx.EnqueueOutbox(Bg(), *row));
      return {};
    }));
    return *row;
  }
  // Rows stay queued after an accepted push, so a test with several cases has to empty the outbox
  // between them or old rows would be sent again.
  void ClearOutbox() {
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, tx.PendingOutbox(Bg()));
      for (const auto& r : rows) ZV_TRY_STATUS(tx.CompleteOutbox(Bg(), r.ID));
      return {};
    }));
  }
  std::vector<syncstate::OutboxRow> Rows() {
    std::vector<syncstate::OutboxRow> out;
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.PendingOutbox(Bg()));
      return {};
    }));
    return out;
  }
  std::vector<int64_t> Bases() {
    std::vector<int64_t> out;
    for (const auto& r : Rows()) out.push_back(ParseOutboxRecord(r.Body).value().BaseRevision);
    return out;
  }
  PushResult Run(std::optional<InputRequestPush> input = std::nullopt) {
    return PushOutbox(Bg(), engine_, ps_, report_, limits_, input);
  }
  std::optional<int64_t> MetaInt(const char* key) {
    std::optional<int64_t> out;
    EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.MetaInt(Bg(), key));
      return {};
    }));
    return out;
  }
  std::string NameMAC(const std::string& name) {
    return syncstate::LocalMac(engine_.dev.LSK, syncstate::kNameMACLabel, {name}).value();
  }

  PullState ps_;
  ServerLimits limits_;
  Report report_;
};

TEST_F(Push, EmptyOutboxSendsNothingAndKeepsLastPush) {
  PushResult r = Run();
  EXPECT_FALSE(r.rowErr);
  EXPECT_FALSE(r.fatalErr);
  EXPECT_TRUE(tr_->calls.empty());
  EXPECT_FALSE(MetaInt("last_push_at").has_value());
}

// An accepted answer does not remove the row. The push notes in heldApplied that position 3
// belongs to this digest; a later answer giving position 3 to another record is then a rollback.
TEST_F(Push, AcceptedRowStaysQueuedWithItsPositionHeld) {
  syncstate::OutboxRow row = Queue(ID(0x41), 0);
  tr_->answers.push_back(Answer(Accepted(3, 1)));
  PushResult r = Run();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_FALSE(r.rowErr);
  ASSERT_EQ(tr_->calls.size(), 1u);
  EXPECT_EQ(tr_->calls[0].method, "PUT");
  EXPECT_EQ(tr_->calls[0].path, row.Path);
  EXPECT_EQ(tr_->calls[0].body, row.Body);
  EXPECT_EQ(tr_->calls[0].key, row.IdempotencyKey);
  EXPECT_EQ(tr_->calls[0].scope, "vault:write");
  EXPECT_EQ(report_.Pushed, 1);
  EXPECT_EQ(engine_.heldApplied.at(3), row.RecordDigest);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(MetaInt("last_push_at"), NowMS());
}

// An answer that contradicts the record it accepted is an integrity alarm.
TEST_F(Push, AnswersThatContradictTheRecord) {
  struct Case {
    const char* name;
    std::string body;
    int64_t cursor;
    bool heldOther;
    std::string alarm;  // "" with malformed_response: a decoding failure
  };
  // The replay position only moves forward: its case comes last.
  const std::vector<Case> cases = {
      {"revision not base + 1", Accepted(3, 2), 0, false, "malformed"},
      {"no log position", Accepted(0, 1), 0, false, "malformed"},
      {"deletion flag differs", Accepted(3, 1, true), 0, false, "malformed"},
      {"position held for another record", Accepted(3, 1), 0, true, "rollback"},
      {"not json", "{", 0, false, ""},
      {"position already replayed", Accepted(5, 1), 5, false, "rollback"},
  };
  // Every case queues a record on base 0 that is not a deletion, so the only fitting answer is
  // revision 1, tombstone false, at a positive position above the cursor. With the cursor at 5, an
  // answer of position 5 is already behind the replay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutbox();
    report_ = Report{};
    engine_.heldApplied.clear();
    if (c.cursor > 0) {
      ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.SetMetaInt(Bg(), "cursor", c.cursor); }));
    }
    // Gives position 3 to a foreign digest, so an otherwise valid answer claims a place already
    // taken.
    if (c.heldOther) engine_.heldApplied[3] = Digest(9);
    Queue(ID(0x41), 0);
    tr_->answers.push_back(Answer(c.body));
    PushResult r = Run();
    // Undecodable JSON says nothing about the record, so it is a plain malformed_response error
    // and no alarm.
    if (c.alarm.empty()) {
      EXPECT_TRUE(errors::Is(r.fatalErr, zvvhttp::ErrMalformedResponse())) << r.fatalErr.Message();
    } else {
      const AlarmError* a = AsAlarmError(r.fatalErr);
      ASSERT_NE(a, nullptr) << r.fatalErr.Message();
      EXPECT_EQ(a->Code, c.alarm);
    }
    EXPECT_EQ(report_.Pushed, 0);
  }
}

// One refusal per code: what is recorded on the row, what the report and
// the push get.
TEST_F(Push, RefusalTable) {
  struct Case {
    const char* name;
    Error failure;
    std::string lastError;  // recorded on the row; "" when nothing is
    bool fatal;
    // Null here leaves only the fatal flag to be checked; a null refusalIs is stricter and
    // requires that there is no row error.
    const Error* fatalIs;
    const Error* refusalIs;
    std::vector<Attention> attention;
  };
  const std::string item = ID(0x41);
  // Three outcomes are told apart. Network, server and rate trouble and refusals that concern the
  // whole vault or device end the push. Refusals of one record leave a notice naming the item and,
  // apart from tombstoned, a row error. rekey_required leaves just a general notice. The row stays
  // queued in each case. A counted refusal stores its code with a number, so the first bad_request
  // becomes bad_request_r1.
  const std::vector<Case> cases = {
      {"network", Error::New("connection reset"), "network", true, nullptr, nullptr, {}},
      {"server error", Refusal(503, "internal"), "server_error", true, nullptr, nullptr, {}},
      {"unknown code at 500", Refusal(500, "unrecognized"), "server_error", true, nullptr, nullptr,
       {}},
      {"rate limited", Refusal(429, "rate_limited"), "rate_limited", true, nullptr, nullptr, {}},
      {"not found", Refusal(404, "not_found"), "not_found", true, nullptr, nullptr, {}},
      {"sync off", Refusal(403, "sync_disabled"), "sync_disabled", true, nullptr, nullptr, {}},
      {"removed", Refusal(403, "forbidden"), "", true, &ErrDeviceRemoved(), nullptr, {}},
      {"quota", Refusal(413, "quota_exceeded"), "quota_exceeded", false, nullptr, &ErrOverQuota(),
       {{"push_refused", "quota_exceeded", item}}},
      {"rekey", Refusal(409, "rekey_required"), "rekey_required", false, nullptr, nullptr,
       {{"rekey_pending"}}},
      {"counted", Refusal(400, "bad_request"), "bad_request_r1", false, nullptr,
       &ErrRecordRefused(), {{"push_refused", "bad_request", item}}},
      {"tombstoned, no head", Refusal(409, "tombstoned"), "tombstoned", false, nullptr, nullptr,
       {{"push_refused", "tombstoned", item}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_ = Report{};
    tr_->calls.clear();
    ClearOutbox();
    Queue(item, 0);
    tr_->answers.push_back(c.failure);
    PushResult r = Run();
    EXPECT_EQ(static_cast<bool>(r.fatalErr), c.fatal) << r.fatalErr.Message();
    if (c.fatalIs != nullptr) {
      EXPECT_TRUE(errors::Is(r.fatalErr, *c.fatalIs));
    }
    if (c.refusalIs != nullptr) {
      EXPECT_TRUE(errors::Is(r.rowErr, *c.refusalIs)) << r.rowErr.Message();
    } else {
      EXPECT_FALSE(r.rowErr) << r.rowErr.Message();
    }
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].LastError, c.lastError);
    // The forbidden answer records nothing on the row, so its attempt count stays 0 as well.
    EXPECT_EQ(rows[0].Attempts, c.lastError.empty() ? 0 : 1);
    EXPECT_EQ(report_.Attention, c.attention);
    EXPECT_EQ(tr_->calls.size(), 1u);
  }
}

// The count lives in the stored error text, after the last _r: a_r1_r7 gives 7. A missing,
// negative, non-numeric or too large number gives 0 instead of an error.
TEST_F(Push, RefusalCountReadsTheLastCountedCode) {
  struct Case {
    const char* text;
    int64_t n;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"network", 0},
                                         {"bad_request_r1", 1},
                                         {"bad_request_r2", 2},
                                         {"a_r1_r7", 7},
                                         {"bad_request_r", 0},
                                         {"bad_request_rx", 0},
                                         {"bad_request_r-1", 0},
                                         {"bad_request_r99999999999999999999", 0}}) {
    EXPECT_EQ(RefusalCount(c.text), c.n) << c.text;
  }
}

// Conflict answers: the branch the vault logged is stored; an answer
// without one says the vault holds the record already.
TEST_F(Push, ConflictAnswers) {
  struct Case {
    const char* name;
    std::map<std::string, json::Value> extra;
    int64_t cursor;
    std::string alarm;
    bool stored;
  };
  const std::string cid = ID(0x51);
  const std::string shortID = zvv1::B64Encode(std::string(15, '\x51'));
  // A branch needs a full-length id and a position both positive and beyond the cursor. The
  // 15-byte id fails the first rule, a log_seq of 0 or none at all the second; position 4 with the
  // cursor at 4 has already been replayed and is a rollback. An answer with neither member is no
  // fault.
  const std::vector<Case> cases = {
      {"already held", {}, 0, "", false},
      {"branch logged", {{"conflict_id", cid}, {"log_seq", 4}}, 0, "", true},
      {"no position", {{"conflict_id", cid}, {"log_seq", 0}}, 0, "malformed", false},
      {"missing position", {{"conflict_id", cid}}, 0, "malformed", false},
      {"short id", {{"conflict_id", shortID}, {"log_seq", 4}}, 0, "malformed", false},
      {"replayed position", {{"conflict_id", cid}, {"log_seq", 4}}, 4, "rollback", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report_ = Report{};
    engine_.heldReplayed.clear();
    ClearOutbox();
    if (c.cursor > 0) {
      ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.SetMetaInt(Bg(), "cursor", c.cursor); }));
    }
    // The conflict stored by the second case stays in the store for the later ones, so the test
    // compares with the count before the push.
    auto openConflicts = [&] {
      std::vector<syncstate::ConflictRow> out;
      EXPECT_FALSE(engine_.state->View(Bg(), [&](syncstate::Tx& tx) -> Error {
        ZV_ASSIGN_OR_RETURN(out, tx.Conflicts(Bg(), "", true));
        return {};
      }));
      return out;
    };
    const size_t before = openConflicts().size();
    syncstate::OutboxRow row = Queue(ID(0x41), 0);
    tr_->answers.push_back(Refusal(409, "conflict", c.extra));
    PushResult r = Run();
    EXPECT_FALSE(r.rowErr);
    if (c.alarm.empty()) {
      EXPECT_FALSE(r.fatalErr) << r.fatalErr.Message();
    } else {
      ASSERT_NE(AsAlarmError(r.fatalErr), nullptr) << r.fatalErr.Message();
      EXPECT_EQ(AsAlarmError(r.fatalErr)->Code, c.alarm);
    }
    const std::vector<syncstate::ConflictRow> conflicts = openConflicts();
    ASSERT_EQ(conflicts.size(), before + (c.stored ? 1u : 0u));
    EXPECT_EQ(report_.Pushed, c.stored ? 1 : 0);
    if (c.stored) {
      EXPECT_EQ(conflicts[0].ConflictID, cid);
      EXPECT_EQ(conflicts[0].LogSeq, 4);
      EXPECT_EQ(conflicts[0].RecordJSON, row.Body);
      EXPECT_EQ(report_.Attention, (std::vector<Attention>{{"conflict", "", ID(0x41)}}));
    } else {
      EXPECT_TRUE(report_.Attention.empty());
    }
    // The answer without a branch names no position, so the push holds on to the record's digest
    // alone.
    EXPECT_EQ(engine_.heldReplayed.count(row.RecordDigest), c.extra.empty() ? 1u : 0u);
    // The row stays queued whatever the answer: the pull settles it.
    EXPECT_EQ(Rows().size(), 1u);
  }
}

// After a key mismatch the push gives the row a new key of the same kind, stores it and sends the
// same body again, once.
TEST_F(Push, IdempotencyMismatchResendsOnceUnderANewKey) {
  syncstate::OutboxRow row = Queue(ID(0x41), 0);
  tr_->answers.push_back(Refusal(422, "idempotency_mismatch"));
  tr_->answers.push_back(Answer(Accepted(3, 1)));
  PushResult r = Run();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  ASSERT_EQ(tr_->calls.size(), 2u);
  EXPECT_NE(tr_->calls[1].key, row.IdempotencyKey);
  EXPECT_EQ(tr_->calls[1].key.rfind("item.", 0), 0u);
  EXPECT_EQ(tr_->calls[1].body, row.Body);
  // The new key must be in the store and not just on the wire, or the next push would send the old
  // one again.
  EXPECT_EQ(Rows().at(0).IdempotencyKey, tr_->calls[1].key);
  EXPECT_EQ(report_.Pushed, 1);

  // A second mismatch in the same push is a counted refusal.
  tr_->calls.clear();
  ClearOutbox();
  Queue(ID(0x42), 0);
  tr_->answers.push_back(Refusal(422, "idempotency_mismatch"));
  tr_->answers.push_back(Refusal(422, "idempotency_mismatch"));
  r = Run();
  EXPECT_FALSE(r.fatalErr);
  EXPECT_TRUE(errors::Is(r.rowErr, ErrRecordRefused()));
  ASSERT_EQ(tr_->calls.size(), 2u);
  EXPECT_EQ(Rows().at(0).LastError, "idempotency_mismatch_r1");
}

// The second row of item 0x41 builds on revision 1, which the refused first row would have
// created, so it must wait. The two calls are therefore one for each item: the refused 0x41 and
// the accepted 0x42.
TEST_F(Push, RefusedRowHoldsBackItsItemButNotOthers) {
  Queue(ID(0x41), 0);
  Queue(ID(0x41), 1);
  Queue(ID(0x42), 0);
  tr_->answers.push_back(Refusal(413, "quota_exceeded"));
  tr_->answers.push_back(Answer(Accepted(3, 1)));
  PushResult r = Run();
  EXPECT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_TRUE(errors::Is(r.rowErr, ErrOverQuota()));
  ASSERT_EQ(tr_->calls.size(), 2u);
  EXPECT_NE(tr_->calls[1].path.find(ID(0x42)), std::string::npos);
  EXPECT_EQ(report_.Pushed, 1);
}

TEST_F(Push, RekeyPendingSkipsEveryRowWithOneNotice) {
  Queue(ID(0x41), 0);
  Queue(ID(0x42), 0);
  // Sealed under epoch 2 while the vault state says 1. Once no rekey is pending this row alone
  // waits, even though its key is held.
  Queue(ID(0x43), 0, false, 2, kKeyE2);
  ps_.mv.state.RekeyRequired = true;
  ps_.vks[2] = kKeyE2;
  PushResult r = Run();
  EXPECT_FALSE(r.fatalErr);
  EXPECT_TRUE(tr_->calls.empty());
  EXPECT_EQ(report_.Attention, (std::vector<Attention>{{"rekey_pending"}}));

  // Without the rekey, only the record of another epoch waits.
  ps_.mv.state.RekeyRequired = false;
  report_ = Report{};
  tr_->answers = {Answer(Accepted(1, 1)), Answer(Accepted(2, 1))};
  r = Run();
  EXPECT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_EQ(tr_->calls.size(), 2u);
  EXPECT_EQ(report_.Attention, (std::vector<Attention>{{"rekey_pending"}}));
}

// The receipt the write brings back completes the input request that rode
// on it, and only a printable one of at most 128 bytes counts.
TEST_F(Push, InputRequestReceipts) {
  struct Case {
    const char* name;
    std::string receipt;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"printable", "rcpt-1", "rcpt-1"},
      {"129 bytes", std::string(129, 'r'), ""},
      {"a DEL byte", "rc\x7fpt", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request id below raises n, so the log position in the answer is one higher: the first
    // case uses item 0x60, TOKEN_0, req-0 and position 1.
    const std::string item = ID(0x60 + n);
    const std::string name = "TOKEN_" + std::to_string(n);
    const std::string reqID = "req-" + std::to_string(n++);
    // The input request carries a name and the row an item id; this mapping ties the two together,
    // so the push can tell which row the request rides on.
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) {
      return tx.PutLocalMap(Bg(), {NameMAC(name), item, 1, Digest(2), Digest(3), 0, ""});
    }));
    // Every earlier row is logged by now.
    ClearOutbox();
    syncstate::OutboxRow row = Queue(item, 0);
    report_ = Report{};
    tr_->calls.clear();
    // A DEL byte is legal unescaped in JSON, so the answer decodes and it is the receipt check
    // that turns it down.
    tr_->answers.push_back(Answer(R"({"input_request":{"receipt":")" + c.receipt +
                                  R"(","state":"completed"},"log_seq":)" + std::to_string(n) +
                                  R"(,"revision":1,"tombstone":false})"));
    PushResult r = Run(InputRequestPush{name, reqID, NowMS() + 60'000});
    ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
    ASSERT_EQ(tr_->calls.size(), 1u);
    EXPECT_EQ(tr_->calls[0].path, row.Path + "?input_request=" + reqID);
    EXPECT_EQ(report_.InputReceipt, c.want);
    auto held = InputRequestHeld(Bg(), engine_, reqID);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->first, !c.want.empty());
    EXPECT_EQ(held->second, c.want);
  }
}

// Each move takes the first row of a chain as its fixed point and reseals the later rows of the
// same item. The chain has bases 4, 5, 6, 7. With the record at 4 taken out, ShiftChained lowers
// each later base by one to 4, 5, 6; RebaseChained puts all of them on 4; ResealInOrder numbers
// them upwards from 9 as 9, 10, 11. The first row keeps base 4 each time.
TEST_F(Push, ChainMoves) {
  struct Case {
    const char* name;
    std::function<Error(syncstate::Tx&, const syncstate::OutboxRow&)> move;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"shift over a record taken out at 4",
       [&](syncstate::Tx& tx, const syncstate::OutboxRow& first) {
         return ShiftChained(Bg(), tx, engine_, ps_.vks, 4, first);
       },
       {4, 4, 5, 6}},
      {"rebase onto 4",
       [&](syncstate::Tx& tx, const syncstate::OutboxRow& first) {
         return RebaseChained(Bg(), tx, engine_, ps_.vks, 4, first);
       },
       {4, 4, 4, 4}},
      {"in order from 9",
       [&](syncstate::Tx& tx, const syncstate::OutboxRow& first) {
         return ResealInOrder(Bg(), tx, engine_, ps_.vks, 9, first);
       },
       {4, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutbox();
    syncstate::OutboxRow first = Queue(ID(0x41), 4);
    std::vector<syncstate::OutboxRow> later = {Queue(ID(0x41), 5), Queue(ID(0x41), 6),
                                               Queue(ID(0x41), 7)};
    // Another item's row is left alone.
    Queue(ID(0x42), 8);
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return c.move(tx, first); }));
    std::vector<int64_t> bases = Bases();
    ASSERT_EQ(bases.size(), 5u);
    EXPECT_EQ(std::vector<int64_t>(bases.begin(), bases.begin() + 4), c.want);
    EXPECT_EQ(bases[4], 8);
    auto rows = Rows();
    for (size_t i = 1; i < 4; ++i) {
      if (c.want[i] == 4 + static_cast<int64_t>(i)) continue;
      // A rebuilt row has a new key of the same kind, a new digest and a
      // record that still opens to the same payload.
      EXPECT_NE(rows[i].IdempotencyKey, later[i - 1].IdempotencyKey);
      EXPECT_EQ(rows[i].IdempotencyKey.rfind("item.", 0), 0u);
      EXPECT_NE(rows[i].RecordDigest, later[i - 1].RecordDigest);
      // The base is part of the sealed record, so a new one means sealing again; opening the
      // result shows that the payload came through.
      auto rec = ParseOutboxRecord(rows[i].Body).value();
      EXPECT_EQ(OpenRecord(ps_.vks, rec).value().Name, "API_KEY");
    }
  }
}

// Resealing means opening the old record first, which takes the key of its own epoch; only the key
// of epoch 1 is held here.
TEST_F(Push, ChainMoveNeedsTheKeyOfEachRecordsEpoch) {
  syncstate::OutboxRow first = Queue(ID(0x41), 1);
  Queue(ID(0x41), 2, false, 2, kKeyE2);
  const auto before = Rows();
  Error err = Write([&](syncstate::Tx& tx) {
    return ShiftChained(Bg(), tx, engine_, ps_.vks, 1, first);
  });
  EXPECT_TRUE(errors::Is(err, ErrVaultKeyMissing())) << err.Message();
  // The failed transaction must leave the rows as they were, since a chain moved in part would
  // have gaps or doubled bases.
  EXPECT_EQ(Rows(), before);
}

// The replay found this device's record logged at revision 6.
TEST_F(Push, OwnRecordAppliedMovesTheMappingUnlessEditedSince) {
  NewRecord in;
  in.itemID = ID(0x41);
  in.base = 5;
  in.payload = Live();
  const zvv1::SignedRecord live = sealRecord(engine_, 1, kKeyE1, in).value();
  in.tombstone = true;
  const zvv1::SignedRecord tomb = sealRecord(engine_, 1, kKeyE1, in).value();
  LocalSecret local = LocalFromPayload(Live()).value();
  // Computed from the record's own payload, so mapped stands for an entry unchanged since it was
  // sealed; edited swaps in another value MAC.
  const MacPair macs = PayloadMaCs(engine_, local).value();
  const syncstate::LocalMapRow mapped{Digest(1), ID(0x41), 4, macs.value, macs.meta, 5, ""};
  syncstate::LocalMapRow edited = mapped;
  edited.ValueMAC = Digest(9);
  syncstate::LocalMapRow localOnly = edited;
  localOnly.LocalOnlyReason = "refused";
  syncstate::LocalMapRow ahead = mapped;
  ahead.SyncedRevision = 6;
  struct Case {
    const char* name;
    std::optional<syncstate::LocalMapRow> mapping;
    const zvv1::SignedRecord* rec;
    bool deletion, later;
    std::optional<syncstate::LocalMapRow> want;
  };
  auto at6 = [](syncstate::LocalMapRow r) {
    r.SyncedRevision = 6;
    return r;
  };
  // Deletion and retirement use the same tombstone record and differ in the flag alone: the user's
  // deletion turns the mapping into a marker at revision 6, a retirement leaves it as it is.
  // Without a mapping none is created.
  const std::vector<Case> cases = {
      {"the record's own content", mapped, &live, false, false, at6(mapped)},
      {"edited after the record", edited, &live, false, false, edited},
      {"later rows follow", edited, &live, false, true, at6(edited)},
      {"local-only", localOnly, &live, false, false, at6(localOnly)},
      {"already there", ahead, &live, false, false, ahead},
      {"the user's deletion", mapped, &tomb, true, false, DeletedMarker(6, 0, mapped)},
      {"a retirement", mapped, &tomb, false, false, mapped},
      {"no mapping", std::nullopt, &live, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<syncstate::LocalMapRow> got;
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, tx.LocalMap(Bg()));
      // Clears what the previous case left, or the case without a mapping would find the old one.
      for (const auto& r : rows) ZV_TRY_STATUS(tx.DeleteLocalMap(Bg(), r.NameMAC));
      if (c.mapping) ZV_TRY_STATUS(tx.PutLocalMap(Bg(), *c.mapping));
      ZV_TRY_STATUS(MarkOwnApplied(Bg(), tx, engine_, ps_.vks, 6, c.deletion, c.later, *c.rec));
      ZV_ASSIGN_OR_RETURN(got, tx.LocalMapByItem(Bg(), ID(0x41)));
      return {};
    }));
    EXPECT_EQ(got, c.want);
  }
}

// Both numbers are floors: the marker takes the larger of the argument and what the mapping has.
// EntrySeq 7 wins over 3 and loses to 12; revision 4 loses to 9 and stays when 0 is given. An
// EntrySeq of -1 against -5 ends at 0. The metadata MAC is kept, while the value MAC and the
// local-only reason are cleared.
TEST_F(Push, DeletedMarkerRaisesFloorsAndClearsTheValue) {
  syncstate::LocalMapRow m{Digest(1), ID(0x41), 7, Digest(2), Digest(3), 4, "refused"};
  syncstate::LocalMapRow got = DeletedMarker(9, 3, m);
  EXPECT_EQ(got.EntrySeq, 7);
  EXPECT_EQ(got.SyncedRevision, 9);
  // 43 characters is the length of 32 bytes in unpadded base64, so the cleared MAC still has the
  // shape of a real one.
  EXPECT_EQ(got.ValueMAC, std::string(43, 'A'));
  EXPECT_EQ(got.LocalOnlyReason, "");
  EXPECT_EQ(got.MetaMAC, Digest(3));
  EXPECT_EQ(DeletedMarker(0, 12, m).EntrySeq, 12);
  EXPECT_EQ(DeletedMarker(0, 0, m).SyncedRevision, 4);
  m.EntrySeq = -1;
  EXPECT_EQ(DeletedMarker(0, -5, m).EntrySeq, 0);
}

// The outbox before the enqueue: logged rows go, old-epoch rows are
// re-sealed, and keys are renewed before the vault forgets them.
TEST_F(Push, PrepareOutbox) {
  // A day gives the ttl less one hour, 86'400'000 - 3'600'000 ms. The same subtraction would leave
  // nothing for a ttl of one hour, where the result is half the ttl.
  EXPECT_EQ(RenewalWindowMs(std::chrono::seconds(86400)), 82'800'000);
  EXPECT_EQ(RenewalWindowMs(std::chrono::seconds(3600)), 1'800'000);

  // One row for each fate: logged goes since its digest is already recorded, justIn is exactly as
  // old as the window and keeps its key, over is one millisecond older and gets a new one.
  syncstate::OutboxRow logged = Queue(ID(0x41), 0);
  syncstate::OutboxRow justIn = Queue(ID(0x42), 0);
  syncstate::OutboxRow over = Queue(ID(0x43), 0);
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.AddRecordDigest(Bg(), logged.ItemID, logged.RecordDigest));
    // Rebuilds keep the body and set the time, so the rows can be aged.
    syncstate::OutboxRow a = justIn;
    a.IdempotencyKey = "item." + zvv1::RandomID();
    a.CreatedAtMS = NowMS() - 82'800'000;
    ZV_TRY_STATUS(tx.RebuildOutbox(Bg(), justIn.ID, a));
    syncstate::OutboxRow b = over;
    b.IdempotencyKey = "delete." + zvv1::RandomID();
    b.CreatedAtMS = NowMS() - 82'800'001;
    ZV_TRY_STATUS(tx.RebuildOutbox(Bg(), over.ID, b));
    over = b;
    justIn = a;
    return {};
  }));
  ASSERT_FALSE(PrepareOutbox(Bg(), engine_, ps_, limits_));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].IdempotencyKey, justIn.IdempotencyKey);
  EXPECT_NE(rows[1].IdempotencyKey, over.IdempotencyKey);
  // Renewal replaces the key and the time; the kind and the body stay, since the record itself has
  // not changed and needs no new seal.
  EXPECT_EQ(rows[1].IdempotencyKey.rfind("delete.", 0), 0u);
  EXPECT_EQ(rows[1].Body, over.Body);
  EXPECT_EQ(rows[1].CreatedAtMS, NowMS());
}

TEST_F(Push, PrepareOutboxResealsOlderEpochsUnlessARekeyIsPending) {
  ps_.mv.state.KeyEpoch = 2;
  ps_.vks[2] = kKeyE2;
  syncstate::OutboxRow row = Queue(ID(0x41), 3);
  // Leaves an attempt and an error on the row, so their reset by the reseal can be seen.
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.RecordOutboxAttempt(Bg(), row.ID, "network"); }));

  ps_.mv.state.RekeyRequired = true;
  ASSERT_FALSE(PrepareOutbox(Bg(), engine_, ps_, limits_));
  // A pending rekey holds the reseal back: the row still carries its epoch 1 body.
  EXPECT_EQ(Rows().at(0).Body, row.Body);

  ps_.mv.state.RekeyRequired = false;
  ASSERT_FALSE(PrepareOutbox(Bg(), engine_, ps_, limits_));
  syncstate::OutboxRow got = Rows().at(0);
  auto rec = ParseOutboxRecord(got.Body).value();
  EXPECT_EQ(rec.KeyEpoch, 2);
  EXPECT_EQ(rec.BaseRevision, 3);
  EXPECT_EQ(OpenRecord(ps_.vks, rec).value().Name, "API_KEY");
  // The body is new, and the old key belongs to the old body.
  EXPECT_NE(got.IdempotencyKey, row.IdempotencyKey);
  EXPECT_EQ(got.Attempts, 0);
  EXPECT_EQ(got.LastError, "");
}

TEST_F(Push, UnreadableRowEndsThePush) {
  Queue(ID(0x41), 0);
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    syncstate::OutboxRow r = tx.PendingOutbox(Bg()).value().at(0);
    // Valid JSON without the members of a record, so the failure comes from reading it as one and
    // not from the JSON syntax.
    r.Body = "{\"not\":\"a record\"}";
    r.IdempotencyKey = "item." + zvv1::RandomID();
    return tx.RebuildOutbox(Bg(), r.ID, r);
  }));
  PushResult r = Run();
  EXPECT_TRUE(errors::Is(r.fatalErr, ErrCorruptState())) << r.fatalErr.Message();
  // The row is parsed before it is sent; one that cannot be read stops push and preparation alike.
  EXPECT_TRUE(tr_->calls.empty());
  EXPECT_TRUE(errors::Is(PrepareOutbox(Bg(), engine_, ps_, limits_), ErrCorruptState()));
}

}  // namespace
}  // namespace zv::secretsync
