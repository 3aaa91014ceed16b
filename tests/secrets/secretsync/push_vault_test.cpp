// The push against the stand-in vault, which logs what it accepts: counted
// refusals across cycles, the remote deletion that meets a local edit or
// deletion, conflicts the vault logs, and a stop at every fault point of a
// cycle that pushes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/push.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using PutRefusal = testing::VaultStandin::PutRefusal;

const std::string kZero(43, 'A');

class VaultPush : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<SeededVault>(home_.zolvane_home());
    Reopen();
  }
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  void Reopen() {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }

  // A pull as the cycle runs it, leaving its state for the push.
  void Pull() {
    auto l = CheckMeta(bg_, *e_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    limits_ = *l;
    Report r;
    auto ps = PullWithRetry(bg_, *e_, r, limits_);
    ASSERT_TRUE(ps.ok()) << ps.error().Message();
    ps_ = std::move(ps).value();
  }
  PushResult Push() {
    report_ = Report{};
    return PushOutbox(bg_, *e_, ps_, report_, limits_, std::nullopt);
  }

  zvv1::ItemPayload Payload(const std::string& name, const std::string& value) {
    zvv1::ItemPayload p;
    p.Name = name;
    p.Value_ = value;
    p.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
    p.Sensitivity = "normal";
    return p;
  }
  // Seals a record of this device and queues it; a deletion goes under a
  // "delete." key as the user's deletions do.
  syncstate::OutboxRow Queue(const std::string& item, int64_t base, bool tombstone,
                             const std::string& name = "API_KEY",
                             const std::string& value = "v") {
    NewRecord in;
    in.itemID = item;
    in.base = base;
    in.tombstone = tombstone;
    in.payload = Payload(name, value);
    auto rec = sealRecord(*e_, 1, v_->vaultKey, in);
    EXPECT_TRUE(rec.ok()) << rec.error().Message();
    auto row = OutboxRowFor(*e_, *rec);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    if (tombstone) row->IdempotencyKey = "delete." + zvv1::RandomID();
    EXPECT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(row->ID, tx.EnqueueOutbox(bg_, *row));
      return {};
    }));
    return *row;
  }
  // Another device's deletion of item at base.
  zvv1::SignedRecord PeerDeletion(const std::string& item, int64_t base) {
    zvv1::SignedRecord r;
    r.VaultID = v_->vaultID;
    r.ItemID = item;
    r.BaseRevision = base;
    r.KeyEpoch = 1;
    r.Tombstone = true;
    r.Author = v_->peer.Record.DeviceID;
    r.TS = 1'800'000'100'000;
    zvv1::ItemPayload deleted;
    deleted.Deleted = true;
    r.Env = zvv1::SealItem(v_->vaultKey, r.Context(), deleted).value();
    return zvv1::SignRecord(v_->peer.SignSeed, r).value();
  }
  // The local secret name and its mapping to item, as a sync would have
  // left them.
  syncstate::LocalMapRow MapSecret(const std::string& name, const std::string& value,
                                   const std::string& item, int64_t synced_revision) {
    EXPECT_FALSE(v_->store->Set(bg_, name, value, "ada"));
    auto snap = v_->store->Snapshot(bg_).value();
    const secrets::IndexSnapshotEntry* entry = nullptr;
    for (const auto& en : snap.Entries) {
      if (en.Ref == name) entry = &en;
    }
    EXPECT_NE(entry, nullptr);
    const std::string& lsk = e_->dev.LSK;
    syncstate::LocalMapRow row{
        syncstate::LocalMac(lsk, syncstate::kNameMACLabel, {name}).value(),
        item,
        entry->Seq,
        syncstate::ValueMAC(lsk, name, value).value(),
        syncstate::MetaMAC(lsk, *entry).value(),
        synced_revision,
        ""};
    EXPECT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) { return tx.PutLocalMap(bg_, row); }));
    return row;
  }
  std::optional<syncstate::LocalMapRow> Mapping(const std::string& item) {
    std::optional<syncstate::LocalMapRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.LocalMapByItem(bg_, item));
      return {};
    }));
    return out;
  }
  std::vector<syncstate::OutboxRow> Rows() {
    std::vector<syncstate::OutboxRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.PendingOutbox(bg_));
      return {};
    }));
    return out;
  }
  bool Has(const Attention& a) const {
    for (const Attention& x : report_.Attention) {
      if (x == a) return true;
    }
    return false;
  }
  // The records the vault logged for item, by kind.
  int64_t Logged(const std::string& item, const std::string& kind = "applied") {
    int64_t n = 0;
    for (const auto& en : v_->vault->entries()) n += en.itemID == item && en.kind == kind;
    return n;
  }

  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
  ServerLimits limits_;
  PullState ps_;
  Report report_;
};

TEST_F(VaultPush, AcceptedWritesAreLoggedAndCompletedByThePull) {
  const std::string a = testing::StandinID(1), b = testing::StandinID(2);
  Queue(a, 0, false);
  Queue(a, 1, false, "API_KEY", "v2");
  Queue(b, 0, false, "OTHER");
  Pull();
  PushResult r = Push();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_FALSE(r.rowErr);
  EXPECT_EQ(report_.Pushed, 3);
  EXPECT_EQ(Logged(a), 2);
  EXPECT_EQ(Logged(b), 1);
  EXPECT_EQ(Rows().size(), 3u);
  Pull();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(e_->heldApplied.empty());
}

// Counted refusals over several cycles: the third in a row drops a live
// record, a deletion is never dropped, and any other recorded failure
// starts the count again.
TEST_F(VaultPush, CountedRefusalsAcrossPushes) {
  struct Case {
    const char* name;
    bool deletion;
    std::vector<PutRefusal> answers;  // one per push
    std::vector<std::string> lastErrors;  // after each push; "" once the row is gone
    bool localOnly;
  };
  const PutRefusal bad{400, "bad_request", ""};
  const PutRefusal teapot{418, "teapot", ""};
  const PutRefusal server{500, "internal", ""};
  const std::vector<Case> cases = {
      {"live record dropped on the third", false, {bad, bad, bad},
       {"bad_request_r1", "bad_request_r2", ""}, true},
      {"deletion kept counting", true, {bad, bad, bad, bad},
       {"bad_request_r1", "bad_request_r2", "bad_request_r3", "bad_request_r4"}, false},
      {"codes share one count", false, {bad, teapot, bad},
       {"bad_request_r1", "unrecognized_r2", ""}, true},
      {"a server error restarts it", false, {bad, server, bad, bad},
       {"bad_request_r1", "server_error", "bad_request_r1", "bad_request_r2"}, false},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = testing::StandinID(n++);
    MapSecret("SECRET_" + std::to_string(n), "v", item, 0);
    const syncstate::OutboxRow row = Queue(item, 0, c.deletion);
    Pull();
    for (size_t i = 0; i < c.answers.size(); ++i) {
      v_->vault->RefuseNextPuts({c.answers[i]});
      PushResult r = Push();
      const bool serverError = c.answers[i].status >= 500;
      EXPECT_EQ(static_cast<bool>(r.fatalErr), serverError) << r.fatalErr.Message();
      if (!serverError) {
        EXPECT_TRUE(errors::Is(r.rowErr, ErrRecordRefused()));
      }
      auto rows = Rows();
      if (c.lastErrors[i].empty()) {
        EXPECT_TRUE(rows.empty());
        EXPECT_TRUE(Has({"push_refused", c.answers[i].code == "teapot" ? "unrecognized" : c.answers[i].code, item}));
      } else {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].ID, row.ID);
        EXPECT_EQ(rows[0].LastError, c.lastErrors[i]);
      }
    }
    auto m = Mapping(item);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->LocalOnlyReason, c.localOnly ? "refused" : "");
    EXPECT_EQ(Has({"local_only", "refused", item}), c.localOnly);
    EXPECT_EQ(Logged(item), 0);
    // Leave nothing of this case for the next.
    ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, tx.PendingOutbox(bg_));
      for (const auto& r : rows) ZV_TRY_STATUS(tx.CompleteOutbox(bg_, r.ID));
      return {};
    }));
  }
}

// A create the vault keeps refusing, with the local deletion queued after
// it: the item never existed there, so dropping the create drops the
// deletion too and forgets the mapping.
TEST_F(VaultPush, DroppedCreateTakesItsOrphanedDeletion) {
  const std::string item = testing::StandinID(3);
  MapSecret("GONE", "v", item, 0);
  Queue(item, 0, false, "GONE");
  Queue(item, 1, true);
  Pull();
  for (int i = 0; i < 3; ++i) {
    v_->vault->RefuseNextPuts({{400, "bad_request", ""}});
    PushResult r = Push();
    ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
    // The deletion waits behind the refused create.
    EXPECT_EQ(v_->vault->CountRequests("/items/" + item), static_cast<size_t>(i + 1));
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(Mapping(item).has_value());
  EXPECT_TRUE(Has({"push_refused", "bad_request", item}));
  EXPECT_FALSE(Has({"local_only", "refused", item}));
}

// Another device deleted the item after the revision a local edit builds
// on. The vault keeps the deletion; the local entry stays as it is, its
// mapping becomes a deletion marker, and the report names the secret.
TEST_F(VaultPush, EditMeetsRemoteDeletion) {
  v_->SeedItems(1);
  const std::string item = testing::StandinID(1000);
  const std::string name = SeededVault::SeedName(item);
  Pull();
  const syncstate::LocalMapRow mapped = MapSecret(name, "edited", item, 1);
  Queue(item, 1, false, name, "edited");
  Queue(item, 2, false, name, "edited again");
  v_->vault->LogBeforeNextPut(PeerDeletion(item, 1));

  // This device has not seen the deletion yet: the refusal is recorded and
  // the rows wait.
  PushResult r = Push();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_TRUE(Has({"push_refused", "tombstoned", item}));
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Rows()[0].LastError, "tombstoned");

  Pull();
  r = Push();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_FALSE(r.rowErr);
  // The first record is discarded and the second re-based onto the same
  // base meets the same deletion, then is discarded in its turn.
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Has({"discarded_deleted_remotely", "", item, name}));
  EXPECT_EQ(Logged(item), 2);  // the seed and the peer's deletion
  EXPECT_EQ(v_->vault->AcceptedPuts(), 0);

  auto kept = v_->store->Get(bg_, name);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->first, "edited");
  auto m = Mapping(item);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ValueMAC, kZero);
  EXPECT_EQ(m->NameMAC, mapped.NameMAC);
  EXPECT_EQ(m->EntrySeq, mapped.EntrySeq);
  EXPECT_EQ(m->MetaMAC, mapped.MetaMAC);
  EXPECT_EQ(m->LocalOnlyReason, "");
}

// This device's deletion met the other device's: nothing is left to send,
// the mapping records the deletion at the vault's revision.
TEST_F(VaultPush, DeletionMeetsRemoteDeletion) {
  v_->SeedItems(1);
  const std::string item = testing::StandinID(1000);
  Pull();
  MapSecret("DOOMED", "v", item, 1);
  Queue(item, 1, true);
  v_->vault->Append("applied", PeerDeletion(item, 1), 2, std::nullopt);
  Pull();
  PushResult r = Push();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(report_.Attention.empty());
  auto m = Mapping(item);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ValueMAC, kZero);
  EXPECT_EQ(m->SyncedRevision, 2);
}

// A record built on a revision the vault has moved past becomes a logged
// conflict branch; the row waits for the pull to replay it.
TEST_F(VaultPush, StaleBaseBecomesAConflictBranch) {
  v_->SeedItems(1, 2);
  const std::string item = testing::StandinID(1000);
  Pull();
  Queue(item, 1, false);
  PushResult r = Push();
  ASSERT_FALSE(r.fatalErr) << r.fatalErr.Message();
  EXPECT_EQ(report_.Pushed, 1);
  EXPECT_TRUE(Has({"conflict", "", item}));
  EXPECT_EQ(Logged(item, "conflict"), 1);
  std::vector<syncstate::ConflictRow> open;
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(open, tx.Conflicts(bg_, item, true));
    return {};
  }));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].RecordJSON, Rows().at(0).Body);
  // The pull replays the branch it already holds and completes the row.
  Pull();
  EXPECT_TRUE(Rows().empty());
}

// A stop at any fault point of a cycle that pushes, then a new engine on
// the same home: every queued record lands exactly once.
TEST_F(VaultPush, StopAtEveryFaultPointResumesWithoutLossOrDoubleWrite) {
  struct Case {
    const char* point;
    int nth;  // stop at the nth time the point is met
  };
  const std::vector<Case> cases = {{"after_enqueue", 1},       {"after_push_send", 1},
                                   {"after_push_send", 2},     {"after_replay_commit", 1},
                                   {"after_replay_commit", 2}};
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
    const std::string a = testing::StandinID(n++), b = testing::StandinID(n++);
    Queue(a, 0, false, "FIRST_" + std::to_string(n));
    Queue(b, 0, false, "SECOND_" + std::to_string(n));
    int seen = 0;
    e_->crashAt = [&](std::string_view point) -> Error {
      if (point == c.point && ++seen == c.nth) return Error::New("stopped here");
      return {};
    };
    Report r;
    Error stopped = e_->SyncOnce(bg_, SyncOptions{}, r);
    if (seen >= c.nth) {
      EXPECT_TRUE(stopped) << "the cycle ran past the stop";
    }
    Reopen();
    Error again = e_->SyncOnce(bg_, SyncOptions{}, r);
    ASSERT_FALSE(again) << again.Message();
    EXPECT_EQ(Logged(a), 1);
    EXPECT_EQ(Logged(b), 1);
    EXPECT_TRUE(Rows().empty());
    // The cycle after sends nothing more.
    const int64_t accepted = v_->vault->AcceptedPuts();
    ASSERT_FALSE(e_->SyncOnce(bg_, SyncOptions{}, r));
    EXPECT_EQ(v_->vault->AcceptedPuts(), accepted);
  }
}

}  // namespace
}  // namespace zv::secretsync
