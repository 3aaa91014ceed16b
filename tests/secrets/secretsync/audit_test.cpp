#include "secrets/secretsync/audit.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using testing::StandinID;
using testing::VaultFaults;

// n shifts both the item id and the timestamp, so events with different n are distinct. The
// revision has to be at least 1, or the event would be refused when queued.
AuditEvent ItemPut(const std::string& device, int n) {
  AuditEvent ev;
  ev.Type = "item_put";
  ev.ItemID = StandinID(500 + n);
  ev.Revision = 1;
  ev.DeviceID = device;
  ev.TS = 1'800'000'000'000 + n;
  return ev;
}

std::vector<AuditEvent> ItemPuts(const std::string& device, int count) {
  std::vector<AuditEvent> out;
  for (int i = 0; i < count; ++i) out.push_back(ItemPut(device, i));
  return out;
}

class AuditStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each round (a case of a table) gets a home of its own.
    v_ = std::make_unique<SeededVault>(home_.zolvane_home() + "/r" + std::to_string(round_++));
    // An Error tests true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around such
    // calls in these tests demand success.
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    // The engine is missing if opening it failed in SetUp.
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }

  // A pull of the vault as it stands, and the limits it ran under.
  PullState Pull() {
    auto limits = CheckMeta(bg_, *e_);
    EXPECT_TRUE(limits.ok()) << limits.error().Message();
    // Kept for the later calls of the test. A limit changed in the vault after this point is not
    // seen until CheckMeta runs again; some tests overwrite fields of limits_ directly instead.
    limits_ = *limits;
    Report r;
    auto ps = PullWithRetry(bg_, *e_, r, limits_);
    EXPECT_TRUE(ps.ok()) << ps.error().Message();
    return ps.ok() ? std::move(ps).value() : PullState{};
  }
  // Runs a whole sync of the engine, which records failures in its stored state, unlike a direct
  // call of AppendAudit, whose error the test inspects itself.
  Error Cycle() {
    Report r;
    return e_->SyncOnce(bg_, {}, r);
  }
  // The queued batches in the order in which they chain, oldest first.
  std::vector<syncstate::OutboxRow> Pending() {
    std::vector<syncstate::OutboxRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, PendingAuditRows(bg_, tx));
      return {};
    }));
    return out;
  }
  AuditTip StoredTip() {
    AuditTip t;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(t, LoadAuditTip(bg_, tx));
      return {};
    }));
    return t;
  }
  std::string Meta(const char* key) {
    std::string out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaString(bg_, key));
      // A key that was not written reads as an empty string, so a test can check for the absence
      // of an alarm by comparing with "".
      out = v.value_or("");
      return {};
    }));
    return out;
  }
  // Another device appends one entry of epoch to the stream.
  void PeerAppends(int64_t epoch = 1) {
    // Writes straight into the vault, past the engine under test, so the stored tip stays where it
    // was and the stream has moved on without it.
    auto stream = v_->vault->auditEntries();
    std::optional<zvv1::AuditHead> head;
    if (!stream.empty()) {
      // Positions count from 0, so with two entries the head is position 1. An empty stream has no
      // head, and the new entry would be its first.
      head = zvv1::AuditHead{static_cast<int64_t>(stream.size()) - 1, stream.back().hash};
    }
    AuditEvent ev = ItemPut(v_->peer.Record.DeviceID, 90);
    // The epoch is a number written into the entry; the key stays the same, so epoch 2 makes an
    // entry that claims a later epoch than the membership has reached.
    auto entry = zvv1::AppendAuditEntry(v_->vaultKey, v_->vaultID, epoch, head,
                                        zvv1::Value(ev.JsonValue()));
    ASSERT_TRUE(entry.ok()) << entry.error().Message();
    v_->vault->AppendAuditEntries({entry->Env.JSONValue()});
  }
  // The event types of the stream, opened with the vault key.
  std::vector<std::string> StreamTypes() {
    // Opens each entry at its expected position and against the hash of the one before, so it
    // checks the numbering and the chain along with the types.
    std::vector<std::string> out;
    std::string prev;
    int64_t seq = 0;
    for (const auto& s : v_->vault->auditEntries()) {
      auto ev = zvv1::OpenAuditEntry(v_->vaultKey, v_->vaultID, s.entry, seq++, prev);
      EXPECT_TRUE(ev.ok()) << ev.error().Message();
      if (ev.ok()) out.push_back(ev->Find("type")->as_string());
      prev = s.hash;
    }
    return out;
  }

  ctx::Context bg_ = ctx::Context::Background();
  testing::ScopedHome home_;
  int round_ = 0;
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
  ServerLimits limits_;
};

TEST_F(AuditStream, CycleChainsItsMembershipEventsOnceAndKeepsTheTip) {
  ASSERT_FALSE(Cycle());
  // The seeded log holds this device's addition of a reader member.
  EXPECT_EQ(StreamTypes(), (std::vector<std::string>{"member_add", "device_add"}));
  const auto stream = v_->vault->auditEntries();
  const AuditTip tip = StoredTip();
  EXPECT_TRUE(tip.present);
  // Two entries at positions 0 and 1.
  EXPECT_EQ(tip.seq, 1);
  EXPECT_EQ(tip.hash, stream.back().hash);
  EXPECT_EQ(tip.epoch, 1);
  EXPECT_TRUE(Pending().empty());

  // With nothing new to report, a second cycle must not append the membership events again. The
  // append count of 1 also shows that both events travelled in a single batch.
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(v_->vault->auditEntries().size(), 2u);
  EXPECT_EQ(v_->vault->auditAppends(), 1);
}

// The tip is at 1, so the queued batch starts at 2. The peer then takes position 2, and resealing
// must move the batch to 3 and chain it to the peer's entry. The events are kept; their sealed
// form and their place change.
TEST_F(AuditStream, QueuedBatchIsResealedOntoAnotherDevicesAppend) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  const auto before = Pending();
  ASSERT_EQ(before.size(), 1u);
  auto queued = ParseAuditBatch(before[0].Body);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->start, 2);

  PeerAppends();
  auto read = ReadAuditChain(bg_, *e_, ps, limits_.audit_page_max);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->tip.seq, 2);
  auto rows = ResealAudit(bg_, *e_, ps, read->tip);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The same row is rewritten in place, not replaced by a new one. Its body is different now, so
  // it needs a new idempotency key.
  EXPECT_EQ((*rows)[0].ID, before[0].ID);
  EXPECT_NE((*rows)[0].IdempotencyKey, before[0].IdempotencyKey);
  auto resealed = ParseAuditBatch((*rows)[0].Body);
  ASSERT_TRUE(resealed.ok());
  EXPECT_EQ(resealed->start, 3);
  EXPECT_EQ(resealed->prev, read->tip.hash);

  // After the send the stream holds four entries, the last at position 3.
  ASSERT_FALSE(AppendAudit(bg_, *e_, ps, limits_));
  EXPECT_EQ(StreamTypes(),
            (std::vector<std::string>{"member_add", "device_add", "item_put", "item_put"}));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(StoredTip().seq, 3);
}

TEST_F(AuditStream, ChainIsReadPageByPage) {
  ASSERT_FALSE(Cycle());
  PeerAppends();
  PeerAppends();
  // Set before Pull, so that the limits it fetches already carry the page size of one.
  v_->vault->SetLimit("audit_page_max", 1);
  PullState ps = Pull();
  ASSERT_EQ(limits_.audit_page_max, 1);
  ASSERT_FALSE(AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_));
  // Positions 0 and 1 are this device's, 2 and 3 the peer's, so the new event lands at 4, after
  // both foreign entries were read one page at a time.
  EXPECT_EQ(StoredTip().seq, 4);
  EXPECT_EQ(StoredTip().hash, v_->vault->auditEntries().back().hash);
  // A lower bound, which leaves the exact number of requests open.
  EXPECT_GE(v_->vault->CountRequests("/audit"), 4u);
}

// The answer is the key epoch of the most recent event that added the device. Genesis gives 1; a
// device added again at epoch 3, after a rekey, gives 3.
TEST(JoinedKeyEpoch, TheLastEventThatAddedThisDevice) {
  const zvv1::DeviceKeys me = testing::StandinDevice(1, "ada@example.com", "owner");
  const zvv1::DeviceKeys other = testing::StandinDevice(2, "ada@example.com", "owner");
  auto ev = [](std::string type, int64_t epoch, zvv1::Object body) {
    zvv1::MembershipEvent e;
    e.Type = std::move(type);
    e.KeyEpoch = epoch;
    e.Body = std::move(body);
    return e;
  };
  const auto genesis = ev("genesis", 1, {{"devices", zvv1::Array{me.Record.JSONValue(), other.Record.JSONValue()}}});
  const auto readd = ev("device_add", 3, {{"device", me.Record.JSONValue()}});
  EXPECT_EQ(*JoinedKeyEpoch({genesis}, me.Record.DeviceID), 1);
  EXPECT_EQ(*JoinedKeyEpoch({genesis, ev("rekey", 2, {}), readd}, me.Record.DeviceID), 3);
  // A device id that no event added is an error of the local state, since this device must have
  // joined at some point.
  auto never = JoinedKeyEpoch({genesis}, StandinID(77));
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(errors::Is(never.error(), ErrCorruptState()));
  // Genesis already names the device, but a later device_add that can't be read might be its
  // newest addition, so the older answer is not used and a membership alarm is raised.
  auto unreadable = JoinedKeyEpoch({genesis, ev("device_add", 2, {{"device", "x"}})}, me.Record.DeviceID);
  ASSERT_FALSE(unreadable.ok());
  ASSERT_NE(AsAlarmError(unreadable.error()), nullptr);
  EXPECT_EQ(AsAlarmError(unreadable.error())->Code, "membership");
}

// Nobody has appended since the batch was sealed, so its start and previous hash still match the
// tip. Row, body and idempotency key must then stay identical, which makes sending it again a
// plain repeat.
TEST_F(AuditStream, BatchThatStillFitsIsSentUnchanged) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  const auto before = Pending();
  ASSERT_EQ(before.size(), 1u);
  auto rows = ResealAudit(bg_, *e_, ps, StoredTip());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], before[0]);
}

// The vault stores the batch but answers with an error, so the device can't tell that it landed.
// The row must survive the failure, and the next attempt must find its entry in the stream and
// drop the row. Sealing it again behind itself would record the event twice.
TEST_F(AuditStream, LostAcknowledgementDropsTheRowWithoutResending) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  VaultFaults f;
  f.auditLoseAck = true;
  v_->vault->SetFaults(f);
  Error err = AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrAuditUpdateRefused())) << err.Message();
  EXPECT_EQ(ErrorCodeOf(err), "audit_internal");
  auto rows = Pending();
  // The failure is noted on the row: one attempt, with the bare service code. The error handed to
  // the caller carries the code with the audit_ prefix.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(rows[0].LastError, "internal");
  ASSERT_EQ(v_->vault->auditAppends(), 2);  // it landed all the same

  v_->vault->SetFaults({});
  // The append count stays at 2, one from the cycle and one from the send that seemed to fail, so
  // this call moved the tip to 2 by reading alone.
  ASSERT_FALSE(AppendAudit(bg_, *e_, ps, limits_));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(v_->vault->auditAppends(), 2);
  EXPECT_EQ(v_->vault->auditEntries().size(), 3u);
  EXPECT_EQ(StoredTip().seq, 2);
}

// Whatever the contradiction, the device keeps its evidence: the stored tip does not follow the
// served stream, and the queued row is neither sent nor dropped.
TEST_F(AuditStream, EachContradictionOfTheStreamIsItsAlarm) {
  struct Case {
    const char* name;
    std::function<void(SeededVault&, VaultFaults&)> arrange;
    const char* alarm;
  };
  const std::vector<Case> cases = {
      // The entry this device last verified comes back rewritten.
      {"fork", [](SeededVault&, VaultFaults& f) { f.auditAlterSeq = 1; }, "fork"},
      // The service admits an entry it does not hand out.
      {"withheld", [](SeededVault&, VaultFaults& f) { f.auditHideLast = 1; }, "withheld"},
      // The service forgot the entry this device last verified.
      {"rollback", [](SeededVault&, VaultFaults& f) { f.auditTruncate = 2; }, "rollback"},
      {"malformed", [](SeededVault&, VaultFaults& f) { f.auditMisnumber = true; }, "malformed"},
      // Pages of one entry, the first naming a next position past its end.
      {"next cursor past the page",
       [](SeededVault& v, VaultFaults& f) {
         v.vault->SetLimit("audit_page_max", 1);
         f.auditSkipCursor = true;
       },
       "malformed"},
      // A current device signed a longer chain than the one served.
      {"checkpoint past the served chain",
       [](SeededVault& v, VaultFaults&) {
         zvv1::AuditCheckpoint cp;
         cp.VaultID = v.vaultID;
         // The stream ends at position 2, so a signed position 3 claims an entry that is not
         // served. The head is a filler value, and with no entry 3 to compare it with, the alarm
         // is withheld and not fork.
         cp.Seq = 3;
         cp.Head = zvv1::B64Encode(std::string(32, '\x07'));
         cp.Author = v.peer.Record.DeviceID;
         cp.TS = 1;
         v.vault->PutAuditCheckpoint(*zvv1::SignAuditCheckpoint(v.peer.SignSeed, cp));
       },
       "withheld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to give each case a fresh vault and engine; this closes the engine of the
    // round before, the first being the one the framework set up.
    TearDown();
    SetUp();
    ASSERT_FALSE(Cycle());
    PeerAppends();  // the stream holds entries 0 to 2; this device verified up to 1
    // Pull and queueing come before the faults, so that they work on a sound vault and the alarm
    // can come from the append alone.
    PullState ps = Pull();
    ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
    const AuditTip tip = StoredTip();
    VaultFaults f;
    c.arrange(*v_, f);
    v_->vault->SetFaults(f);
    // Fetched again because some cases lower the page size in arrange, after Pull had stored the
    // old limits.
    limits_ = *CheckMeta(bg_, *e_);
    Error err = AppendAudit(bg_, *e_, ps, limits_);
    const AlarmError* a = AsAlarmError(err);
    ASSERT_NE(a, nullptr) << err.Message();
    EXPECT_EQ(a->Code, c.alarm);
    // Accepting the served chain here would lose the position against which the next attempt has
    // to detect the same contradiction.
    EXPECT_EQ(StoredTip(), tip);
    EXPECT_EQ(Pending().size(), 1u);
  }
}

// The same altered entry as in the fork case, but met during a whole cycle, which must also leave
// the alarm code in the stored state.
TEST_F(AuditStream, CycleStoresTheStreamAlarm) {
  ASSERT_FALSE(Cycle());
  PeerAppends();
  PullState ps = Pull();
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  VaultFaults f;
  f.auditAlterSeq = 1;
  v_->vault->SetFaults(f);
  Error err = Cycle();
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(Meta("alarm"), "fork");
}

TEST_F(AuditStream, EntryAheadOfTheVerifiedMembershipIsAnErrorNotAnAlarm) {
  ASSERT_FALSE(Cycle());
  // The membership is at epoch 1 while this entry names epoch 2. That can happen when another
  // device has changed the key and this one has not yet seen the event, so it counts as a passing
  // error.
  PeerAppends(/*epoch=*/2);
  PullState ps = Pull();
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  Error err = Cycle();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrAuditAhead())) << err.Message();
  EXPECT_EQ(AsAlarmError(err), nullptr);
  EXPECT_EQ(Meta("alarm"), "");
  // The failure is still recorded for display, just not as an alarm.
  EXPECT_EQ(Meta("last_error"), "audit_epoch_ahead");
}

// The checkpoint disagrees with the chain at position 1, but its author is not a member, so it
// must have no effect. The second half sends the same wrong head from a current member and expects
// an alarm.
TEST_F(AuditStream, CheckpointOfARemovedDeviceIsIgnored) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  zvv1::AuditCheckpoint cp;
  cp.VaultID = v_->vaultID;
  cp.Seq = 1;
  cp.Head = zvv1::B64Encode(std::string(32, '\x01'));  // contradicts the chain
  cp.Author = testing::StandinDevice(9, "eve@example.com", "owner").Record.DeviceID;
  cp.TS = 1;
  v_->vault->PutAuditCheckpoint(
      *zvv1::SignAuditCheckpoint(testing::StandinDevice(9, "eve@example.com", "owner").SignSeed, cp));
  ASSERT_FALSE(AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_));
  EXPECT_TRUE(Pending().empty());

  // The same word from a current device, at a position read again, is a
  // fork.
  cp.Seq = StoredTip().seq;
  cp.Author = v_->peer.Record.DeviceID;
  v_->vault->PutAuditCheckpoint(*zvv1::SignAuditCheckpoint(v_->peer.SignSeed, cp));
  auto read = ReadAuditChain(bg_, *e_, ps, limits_.audit_page_max);
  ASSERT_FALSE(read.ok());
  ASSERT_NE(AsAlarmError(read.error()), nullptr);
  EXPECT_EQ(AsAlarmError(read.error())->Code, "fork");
}

// Three posts are made in total. Two refusals are absorbed and the third post succeeds; with three
// refusals the conflict reaches the caller and the row waits for a later attempt.
TEST_F(AuditStream, ConflictIsRetriedThreeTimesThenReturned) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  VaultFaults f;
  f.auditPostCode = "conflict";
  f.auditPostRefusals = 2;
  v_->vault->SetFaults(f);
  ASSERT_FALSE(AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_));
  EXPECT_TRUE(Pending().empty());

  f.auditPostRefusals = 3;
  v_->vault->SetFaults(f);
  Error err = AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 2)}, limits_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasCode(err, "conflict"));
  EXPECT_EQ(Pending().size(), 1u);
}

// An acknowledgement must name the last entry of the batch just sent. Any other head is treated as
// a broken answer, and the row is kept.
TEST_F(AuditStream, AcknowledgedHeadOtherThanTheBatchEndIsMalformed) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  VaultFaults f;
  f.auditWrongAck = true;
  v_->vault->SetFaults(f);
  Error err = AppendAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_);
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(AsAlarmError(err)->Code, "malformed");
  EXPECT_EQ(Pending().size(), 1u);
}

// Three relay calls are stored: one finished well, one still running and one denied. The cycle's
// batch takes up the two finished ones after the item event and removes their rows in passing.
TEST_F(AuditStream, CycleAuditTakesTheFinishedRelayCallsAlong) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  int64_t running = 0;
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
    for (const char* outcome : {"ok", "started", "denied"}) {
      ZV_ASSIGN_OR_RETURN(int64_t seq,
                          tx.InsertRelayAudit(bg_, {0, "search", "client-1", outcome, 1'800'000'000'000}));
      // The id of the unfinished call is needed twice: to mark it as live, and to recognise its
      // row at the end.
      if (std::string(outcome) == "started") running = seq;
    }
    return {};
  }));
  {
    // relayLive is shared state guarded by its own mutex. Listing the call there marks it as still
    // running, so its row has to wait until the outcome is known.
    std::lock_guard<std::mutex> l(e_->relayLive.mu);
    e_->relayLive.calls.insert(running);
  }
  ASSERT_FALSE(QueueCycleAudit(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  const auto rows = Pending();
  ASSERT_EQ(rows.size(), 1u);
  auto batch = ParseAuditBatch(rows[0].Body);
  ASSERT_TRUE(batch.ok());
  auto events = OpenAuditBatch(*e_, ps, *batch);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  std::vector<std::string> got;
  // An item event has no outcome, hence the bare "item_put:" in the expected list.
  for (const auto& ev : *events) got.push_back(ev.Type + ":" + ev.Outcome);
  EXPECT_EQ(got, (std::vector<std::string>{"item_put:", "mcp_call:ok", "mcp_call:denied"}));
  // Only the running call's row is left for a later cycle.
  std::vector<syncstate::RelayAuditRow> left;
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(left, tx.RelayAuditRows(bg_, 10, nullptr));
    return {};
  }));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Seq, running);
}

// The first event is valid, the second has revision 0. The valid one must not be queued either, so
// the events of a call are checked together before any row is written.
TEST_F(AuditStream, InvalidEventQueuesNothing) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  AuditEvent bad = ItemPut(e_->cfg.DeviceID, 2);
  bad.Revision = 0;
  Error err = QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1), bad}, limits_, nullptr);
  EXPECT_TRUE(errors::Is(err, ErrAuditRefused())) << err.Message();
  EXPECT_TRUE(Pending().empty());
}

TEST_F(AuditStream, CapacityAndQuotaDecideWhatQueueingTakes) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  // With one event per row, counts of events and counts of rows are the same in what follows.
  limits_.audit_batch_max = 1;  // one row per event
  // Returns how many events from the front of the list were taken; -1 would mean that the
  // transaction failed.
  auto enqueue = [&](const std::vector<AuditEvent>& evs, bool strict) {
    int64_t n = -1;
    EXPECT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(n, EnqueueAuditPrefixTx(bg_, tx, *e_, ps, evs, strict, limits_));
      return {};
    }));
    return n;
  };
  // Ordinary queueing takes the prefix that fits under 64 rows.
  EXPECT_EQ(enqueue(ItemPuts(e_->cfg.DeviceID, 70), false), 64);
  Report report;
  // With 64 rows waiting, the call succeeds without queueing the event, and the report's attention
  // entry is how the caller learns of it.
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, &report));
  EXPECT_EQ(Pending().size(), 64u);
  ASSERT_EQ(report.Attention.size(), 1u);
  EXPECT_EQ(report.Attention[0].Code, "audit_backlog");
  // Strict queueing goes on to 128, and only when every chunk fits.
  EXPECT_EQ(enqueue(ItemPuts(e_->cfg.DeviceID, 65), true), 0);
  // 64 rows are there already: 65 more would make 129, one past the limit, so none are taken,
  // while 64 more reach 128 exactly.
  EXPECT_EQ(enqueue(ItemPuts(e_->cfg.DeviceID, 64), true), 64);
  EXPECT_EQ(Pending().size(), 128u);
  // The rows still form one chain from the stored tip.
  AuditTip tip = StoredTip();
  for (const auto& row : Pending()) {
    auto b = ParseAuditBatch(row.Body);
    ASSERT_TRUE(b.ok());
    // Each batch has to start where the one before ends, under epoch 1 and this device's id.
    // Walking the rows with a moving tip proves that two separate queueing calls joined without a
    // gap.
    EXPECT_TRUE(b->Fits(tip, 1, e_->cfg.DeviceID));
    tip = *b->end();
  }
}

TEST_F(AuditStream, OldestRowRefusedOverQuotaHoldsOrdinaryQueueingOnly) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 1)}, limits_, nullptr));
  const int64_t oldest = Pending()[0].ID;
  // Marks the row as refused for quota without a real post. With one row waiting, far below 64,
  // the refusal is the sole reason for holding back new events.
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) {
    return tx.RecordOutboxAttempt(bg_, oldest, "quota_exceeded");
  }));
  Report report;
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, {ItemPut(e_->cfg.DeviceID, 2)}, limits_, &report));
  EXPECT_EQ(Pending().size(), 1u);
  EXPECT_EQ(report.Attention.size(), 1u);
  bool all = false;
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
    // The argument true asks for strict queueing, which goes ahead in spite of the quota refusal.
    // The result says whether the whole list was taken.
    ZV_ASSIGN_OR_RETURN(all, EnqueueAuditEventsTx(bg_, tx, *e_, ps, {ItemPut(e_->cfg.DeviceID, 3)},
                                                  true, limits_));
    return {};
  }));
  EXPECT_TRUE(all);
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(AuditStream, LargePublishedBodyLimitIsHeldToTheOutboxCap) {
  ASSERT_FALSE(Cycle());
  PullState ps = Pull();
  // 64 MiB and 10000 events would let all 1500 events into one batch. By the 1024-byte floor used
  // for estimates they come to at least 1,536,000 bytes, almost six times the 262144 bytes a
  // stored row may hold, so several rows are needed.
  limits_.request_body_max_bytes = int64_t{64} << 20;
  limits_.audit_batch_max = 10000;
  ASSERT_FALSE(QueueAuditEvents(bg_, *e_, ps, ItemPuts(e_->cfg.DeviceID, 1500), limits_, nullptr));
  const auto rows = Pending();
  ASSERT_GT(rows.size(), 1u);
  for (const auto& row : rows) EXPECT_LE(row.Body.size(), size_t{262144});
  ASSERT_FALSE(AppendAudit(bg_, *e_, ps, limits_));
  // The two entries of the first cycle plus 1500.
  EXPECT_EQ(v_->vault->auditEntries().size(), 1502u);
}

TEST(AuditChunks, SplitsByCountAndEstimatedBytes) {
  AuditEvent small = ItemPut(StandinID(1), 0);  // estimated at the 1024 floor
  AuditEvent big = small;
  big.Type = "profile_provenance_invalid";
  big.Field = "description";
  // The table is computed from this number. Four events make 4096 bytes, which just fills the
  // first budget, so ten events split into 4, 4 and 2.
  ASSERT_EQ(*AuditEntryBytes(small), 1024);
  struct Case {
    const char* name;
    std::vector<AuditEvent> events;
    int64_t max_events, budget;
    std::vector<size_t> sizes;
  };
  const std::vector<AuditEvent> ten(10, small);
  // Whichever limit is reached first closes a batch. An event of 1024 bytes against a budget of
  // 1000 still gets a batch of its own, since refusing it would block those behind it, and an
  // empty list gives no batch at all.
  const std::vector<Case> cases = {
      {"budget equal to the running size still fits", ten, 4, 4096, {4, 4, 2}},
      {"count before bytes", ten, 3, 1 << 20, {3, 3, 3, 1}},
      {"one per batch", std::vector<AuditEvent>(3, small), 1, 1 << 20, {1, 1, 1}},
      {"an event over the budget goes alone", {small, small, small}, 10, 1000, {1, 1, 1}},
      {"nothing", {}, 4, 4096, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = AuditChunks(c.events, c.max_events, c.budget);
    ASSERT_TRUE(chunks.ok());
    std::vector<size_t> sizes;
    for (const auto& ch : *chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(AuditBatch, StoredBodyThatDoesNotReadIsCorruptState) {
  // In turn: no JSON, the wrong JSON type, a batch without entries, a start given as a string, and
  // an entry that is not a sealed one. These bodies come from this device's own outbox, so a bad
  // one points to damaged local state.
  for (const char* body : {"", "[]", R"({"start_seq":0,"prev":"","entries":[]})",
                           R"({"start_seq":"0","prev":"","entries":[{}]})",
                           R"({"start_seq":0,"prev":"","entries":[{"v":1}]})"}) {
    SCOPED_TRACE(body);
    auto b = ParseAuditBatch(body);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(errors::Is(b.error(), ErrCorruptState()));
  }
}

}  // namespace
}  // namespace zv::secretsync
