#include "secrets/secretsync/cycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using testing::VaultEntry;
using testing::VaultFaults;

// The state digest the engine recorded at a position (0: the empty state).
std::string CurrentDigest(Engine& e, int64_t pos) {
  if (pos == 0) return zvv1::ComputeStateDigest({}).value();
  std::string out;
  // A position with no stored digest comes back as an empty string. A failed read marks the test
  // as failed but still returns, because EXPECT does not stop the function.
  EXPECT_FALSE(e.state->View(ctx::Context::Background(), [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto d, tx.StateDigestAt(ctx::Context::Background(), pos));
    out = d.value_or("");
    return {};
  }));
  return out;
}

// Opens one engine per test and closes it again in TearDown. The helpers open their own read
// transaction on the engine's store, so they see what a cycle has committed.
class SyncCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<SeededVault>(home_.zolvane_home());
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp stopped it early, and then e_ is still null.
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }

  // Hands the report back even when the cycle fails, so a test can see what was done before the
  // error. It runs on the background context; a test that needs another context calls SyncOnce
  // itself.
  Error Cycle(Report* out = nullptr, SyncOptions opts = {}) {
    Report r;
    Error err = e_->SyncOnce(bg_, opts, r);
    if (out != nullptr) *out = r;
    return err;
  }
  // A key that was never written and a key holding an empty string both read as empty, so a check
  // against "" accepts either.
  std::string Meta(const char* key) {
    std::string out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaString(bg_, key));
      out = v.value_or("");
      return {};
    }));
    return out;
  }
  // As with Meta, an absent key is not told apart from a stored value: both an unset key and a
  // stored 0 give 0.
  int64_t MetaInt(const char* key) {
    int64_t out = 0;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaInt(bg_, key));
      out = v.value_or(0);
      return {};
    }));
    return out;
  }
  std::vector<syncstate::ItemRow> Items() {
    std::vector<syncstate::ItemRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.ListItems(bg_));
      return {};
    }));
    return out;
  }
  std::string DigestAt(int64_t pos) {
    std::string out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto d, tx.StateDigestAt(bg_, pos));
      out = d.value_or("");
      return {};
    }));
    return out;
  }
  // Returns an empty string when the error carries no alarm, so comparing the result with a code
  // also fails for an ordinary error.
  static std::string AlarmCode(const Error& err) {
    const AlarmError* a = AsAlarmError(err);
    return a == nullptr ? "" : a->Code;
  }

  // Members are destroyed in reverse order, so the engine goes first, then the vault, and the home
  // last. The vault is built on the home's path and the engine is opened through the vault, so
  // keep this order.
  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
};

TEST_F(SyncCycle, APulledVaultIsReplayedIntoItemsDigestsHeadsAndConflicts) {
  // Three items with two revisions each fill log positions 1 to 6, and the conflict entry appended
  // below takes position 7. That is why 7 is the pulled count, the cursor and the conflict's
  // LogSeq.
  v_->SeedItems(3, 2);
  const std::string item = testing::StandinID(1000);
  v_->vault->Append("conflict", v_->Record(v_->peer, item, 1, "SECRET_B", "b"), std::nullopt,
                    testing::StandinID(5000));
  Report r;
  ASSERT_FALSE(Cycle(&r)) << Meta("last_error");
  EXPECT_EQ(r.Pulled, 7);
  EXPECT_EQ(MetaInt("cursor"), 7);
  EXPECT_EQ(Meta("last_error"), "");
  EXPECT_GT(MetaInt("last_pull_at"), 0);

  const auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  const auto entries = v_->vault->entries();
  // The conflict entry belongs to an existing item: it adds no fourth row and does not move a
  // revision past 2.
  for (const syncstate::ItemRow& row : items) {
    EXPECT_EQ(row.Revision, 2) << row.ItemID;
    EXPECT_EQ(row.Kind, "secret");
    EXPECT_EQ(row.Quarantine, "");
  }
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    for (const VaultEntry& en : entries) {
      ZV_ASSIGN_OR_RETURN(auto head, tx.LogHeadAt(bg_, en.logSeq));
      EXPECT_EQ(head.value_or(""), en.head) << en.logSeq;
      ZV_ASSIGN_OR_RETURN(auto d, tx.StateDigestAt(bg_, en.logSeq));
      EXPECT_TRUE(d.has_value()) << en.logSeq;
    }
    ZV_ASSIGN_OR_RETURN(auto conflicts, tx.Conflicts(bg_, item, true));
    EXPECT_EQ(conflicts.size(), 1u);
    // The size check above does not stop the test, so this guard keeps an empty list from being
    // indexed.
    if (!conflicts.empty()) {
      EXPECT_EQ(conflicts[0].ConflictID, testing::StandinID(5000));
      EXPECT_EQ(conflicts[0].LogSeq, 7);
    }
    // The digest at the last position is the protocol's digest of the
    // stored heads.
    ZV_ASSIGN_OR_RETURN(std::string now, tx.ComputeStateDigest(bg_));
    ZV_ASSIGN_OR_RETURN(auto last, tx.StateDigestAt(bg_, 7));
    EXPECT_EQ(last.value_or(""), now);
    return {};
  }));
  // The conflict entry leaves the state digest as it was.
  EXPECT_EQ(DigestAt(6), DigestAt(7));
  // Position 6 holds an applied revision, so the digest must move there; this shows that the
  // equality above is not just a digest that never changes.
  EXPECT_NE(DigestAt(5), DigestAt(6));
}

TEST_F(SyncCycle, WithNothingChangedEachPullIsOneConditionalRequest) {
  v_->SeedItems(2);
  ASSERT_FALSE(Cycle());
  const size_t before = v_->vault->requests().size();
  Report r;
  ASSERT_FALSE(Cycle(&r));
  EXPECT_EQ(r.Pulled, 0);
  const auto reqs = v_->vault->requests();
  std::vector<std::string> changes;
  for (size_t i = before; i < reqs.size(); ++i) {
    if (reqs[i].path.find("/changes") != std::string::npos) changes.push_back(reqs[i].query);
  }
  // Two /changes requests are expected because one cycle pulls twice. Both must carry if_head with
  // limit=1, which shows that no full page was asked for.
  ASSERT_EQ(changes.size(), 2u);
  for (const std::string& q : changes) {
    EXPECT_NE(q.find("limit=1&if_head="), std::string::npos) << q;
  }
}

TEST_F(SyncCycle, PagesResumeAtTheKeptPositionWithTheKeepCheck) {
  // With pages of two, five entries need several pages, and the cursor ends at 5. One more entry
  // then brings the log to 6.
  v_->vault->SetLimit("changes_page_max", 2);
  v_->SeedItems(5);
  Report r;
  ASSERT_FALSE(Cycle(&r)) << Meta("last_error");
  EXPECT_EQ(r.Pulled, 5);
  v_->SeedItems(1);
  const size_t before = v_->vault->requests().size();
  ASSERT_FALSE(Cycle(&r));
  EXPECT_EQ(r.Pulled, 1);
  const auto reqs = v_->vault->requests();
  bool keepCheck = false;
  for (size_t i = before; i < reqs.size(); ++i) {
    // The kept position is 5, so the request starts at cursor 4 and its two entries are positions
    // 5 and 6. Position 5 is read again as the check on what was kept, and it is not counted:
    // Pulled is 1.
    if (reqs[i].query == "cursor=4&limit=2") keepCheck = true;
  }
  EXPECT_TRUE(keepCheck) << "the first page starts one before the kept position";
  EXPECT_EQ(MetaInt("cursor"), 6);
}

// Every integrity alarm the pull and the checkpoint raise, each from one
// fault of the stand-in: the alarm is stored with its verifier mark, what the
// failing transaction wrote is gone, and the next cycle refuses before it
// takes the lock or asks the vault anything.
TEST_F(SyncCycle, EveryStandInFaultRaisesItsAlarm) {
  // One row of the table. The fault runs after a clean first cycle over one item, so it always
  // meets an engine whose cursor is at 1; it also gets the engine, because some cases need its
  // digests or change its held state.
  struct Case {
    const char* name;
    std::function<void(SeededVault&, Engine&)> fault;
    std::string code;
    bool inPage = false;  // raised inside a page's replay transaction
  };
  // Turns a change to a VaultFaults value into a case function. The inner lambda copies f, since
  // it is called long after this helper has returned.
  auto faults = [](std::function<void(VaultFaults&)> f) {
    return [f](SeededVault& v, Engine&) {
      VaultFaults x;
      f(x);
      v.vault->SetFaults(x);
    };
  };
  // Seeds a second entry after the first cycle and alters that one, so the damage sits in an entry
  // the engine has not replayed yet and is met while the next page is replayed.
  auto tamper = [](std::function<void(SeededVault&, VaultEntry&)> f) {
    return [f](SeededVault& v, Engine&) {
      v.SeedItems(1);
      VaultEntry e = v.vault->entries().back();
      f(v, e);
      v.vault->ReplaceEntry(e);
    };
  };
  // Encoded the way a digest is, so it can stand in a signed checkpoint, but it does not match the
  // state the engine has computed.
  const std::string other = zvv1::B64Encode(std::string(32, '\x33'));
  const std::vector<Case> cases = {
      {"membership event with a broken signature", [](SeededVault& v, Engine&) {
         // A new event is added so that the second cycle has fresh membership data to verify.
         v.AppendEvent(v.self, "role_set",
                       zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
         VaultFaults f;
         f.badMembershipSig = true;
         v.vault->SetFaults(f);
       }, "membership"},
      {"head behind the replay position", faults([](VaultFaults& f) { f.hideLast = 1; }),
       "rollback"},
      {"head naming another membership head", faults([](VaultFaults& f) { f.forkHead = true; }),
       "fork"},
      {"page without a head", [](SeededVault& v, Engine&) {
         v.SeedItems(1);
         VaultFaults f;
         f.dropHead = true;
         v.vault->SetFaults(f);
       }, "malformed"},
      {"page longer than asked", [](SeededVault& v, Engine&) {
         v.vault->SetLimit("changes_page_max", 1);
         v.SeedItems(2);
         VaultFaults f;
         f.overfullPage = true;
         v.vault->SetFaults(f);
       }, "malformed"},
      {"record of a reader", [](SeededVault& v, Engine&) {
         v.vault->Append("applied", v.Record(v.reader, testing::StandinID(7000), 0, "R", "r"), 1,
                         std::nullopt);
       }, "forbidden_author", true},
      {"record with a broken signature", tamper([](SeededVault&, VaultEntry& e) {
         // An A becomes a B and any other character becomes an A, so the signature text always
         // changes while its length stays the same.
         e.record.Sig[0] = e.record.Sig[0] == 'A' ? 'B' : 'A';
       }), "invalid_signature", true},
      {"entry claiming another revision", tamper([](SeededVault&, VaultEntry& e) {
         e.revision = 9;
       }), "fork", true},
      {"conflict kind without a branch id", tamper([](SeededVault&, VaultEntry& e) {
         // The seeded entry was an applied one without a branch id, so changing the kind alone
         // produces the malformed mix.
         e.kind = "conflict";
       }), "malformed", true},
      {"held applied position beyond the head",
       [](SeededVault&, Engine& e) { e.heldApplied[99] = "x"; }, "withheld"},
      {"peer checkpoint beyond the head", [other](SeededVault& v, Engine&) {
         // The log head is at position 1 after the first cycle, so a checkpoint at 5 vouches for
         // entries the vault does not show.
         v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 5, other));
       }, "withheld"},
      {"peer checkpoint with another digest", [other](SeededVault& v, Engine&) {
         // Position 1 has been replayed, so the engine has its own digest to compare with, and the
         // mismatch counts as a fork and not as withheld entries.
         v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 1, other));
       }, "fork"},
      {"peer checkpoint with a broken signature", [](SeededVault& v, Engine& e) {
         // The digest is the right one for position 1, which leaves the signature as the sole
         // thing wrong with this checkpoint.
         v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 1, CurrentDigest(e, 1)));
         VaultFaults f;
         f.badCheckpointSig = true;
         v.vault->SetFaults(f);
       }, "invalid_signature"},
      {"checkpoint by a device outside the vault", [](SeededVault& v, Engine& e) {
         // Position and digest are right here too, so the alarm has to come from the author not
         // being a device of the vault.
         v.vault->PutCheckpoint(v.SignedCheckpoint(testing::StandinDevice(9, "eve@example.com", "owner"), 1, CurrentDigest(e, 1)));
       }, "forbidden_author"},
      {"checkpoint of another vault", [](SeededVault& v, Engine& e) {
         zvv1::Checkpoint c = v.SignedCheckpoint(v.peer, 1, CurrentDigest(e, 1));
         c.VaultID = testing::StandinID(77);
         // Signed again after the vault id was changed; otherwise the old signature would no
         // longer fit and the case would not reach the vault id check.
         v.vault->PutCheckpoint(*zvv1::SignCheckpoint(v.peer.SignSeed, c));
       }, "malformed"},
      {"peer checkpoint older than the stored one", [](SeededVault& v, Engine& e) {
         v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 1, CurrentDigest(e, 1)));
         Report r;
         // This extra cycle stores the peer's checkpoint at position 1. Without it there would be
         // nothing for the one at position 0 to be older than.
         ASSERT_FALSE(e.SyncOnce(ctx::Context::Background(), {}, r));
         v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 0, CurrentDigest(e, 0)));
       }, "rollback"},
      {"checkpoint post refused as a bad request", [](SeededVault& v, Engine&) {
         // The new item moves the state on, so the cycle has a checkpoint to post and the refusal
         // can happen.
         v.SeedItems(1);
         VaultFaults f;
         f.checkpointPostCode = "bad_request";
         v.vault->SetFaults(f);
       }, "rollback"},
      {"checkpoint post refused as a rollback", [](SeededVault& v, Engine&) {
         // The vault's answer is not taken over as the alarm code: bad_request raises rollback in
         // the case above, and rollback raises fork here.
         v.SeedItems(1);
         VaultFaults f;
         f.checkpointPostCode = "rollback";
         v.vault->SetFaults(f);
       }, "fork"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An alarm is stored and halts later cycles, so each case needs its own home, vault and
    // engine.
    testing::ScopedHome home;
    SeededVault v(home.zolvane_home());
    v.SeedItems(1);
    auto opened = v.Open(bg_);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Engine& e = **opened;
    Report first;
    ASSERT_FALSE(e.SyncOnce(bg_, {}, first));
    std::vector<syncstate::ItemRow> itemsBefore;
    int64_t cursorBefore = 0;
    // Reads items and cursor in one transaction so that the two belong together. An ASSERT in here
    // leaves just this lambda, not the test.
    auto snapshot = [&](std::vector<syncstate::ItemRow>& items, int64_t& cursor) {
      ASSERT_FALSE(e.state->View(bg_, [&](syncstate::Tx& tx) -> Error {
        ZV_ASSIGN_OR_RETURN(items, tx.ListItems(bg_));
        ZV_ASSIGN_OR_RETURN(auto cur, tx.MetaInt(bg_, "cursor"));
        cursor = cur.value_or(0);
        return {};
      }));
    };
    snapshot(itemsBefore, cursorBefore);

    c.fault(v, e);
    Report r;
    Error err = e.SyncOnce(bg_, {}, r);
    EXPECT_EQ(AlarmCode(err), c.code) << err.Message();
    std::string stored;
    int64_t gen = 0;
    ASSERT_FALSE(e.state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto a, tx.MetaString(bg_, "alarm"));
      stored = a.value_or("");
      ZV_ASSIGN_OR_RETURN(auto g, tx.MetaInt(bg_, "alarm_verifier_gen"));
      gen = g.value_or(0);
      return {};
    }));
    EXPECT_EQ(stored, c.code);
    // The mark is stored along with the alarm; a later cycle uses it to decide whether a
    // membership alarm may be verified again.
    EXPECT_EQ(gen, 1);
    // Here the alarm is raised inside the replay transaction, so neither the item rows nor the
    // cursor may keep anything from the refused page.
    if (c.inPage) {
      std::vector<syncstate::ItemRow> itemsAfter;
      int64_t cursorAfter = 0;
      snapshot(itemsAfter, cursorAfter);
      EXPECT_EQ(itemsAfter, itemsBefore) << "the refused page rolled back";
      EXPECT_EQ(cursorAfter, cursorBefore);
    }

    const size_t before = v.vault->requests().size();
    // Even with the cycle lock held elsewhere, the stored alarm answers at
    // once: it is read before the lock is asked for.
    auto held = syncstate::AcquireCycleLock(bg_, v.syncDir, std::chrono::seconds(1));
    ASSERT_TRUE(held.ok()) << held.error().Message();
    Report again;
    SyncOptions quick;
    // If the lock were asked for first, the call would fail after 50 ms with a lock error,
    // AlarmCode would give an empty string, and the next check would fail.
    quick.LockWait = std::chrono::milliseconds(50);
    Error refused = e.SyncOnce(bg_, quick, again);
    EXPECT_EQ(AlarmCode(refused), c.code) << refused.Message();
    EXPECT_EQ(v.vault->requests().size(), before);
    EXPECT_EQ(again.Pulled, 0);
    EXPECT_TRUE(again.Attention.empty());
    EXPECT_FALSE(held->Unlock());
    EXPECT_FALSE(e.Close());
  }
}

TEST_F(SyncCycle, AMissingOrZeroRequiredLimitFailsTheCycleBeforeAnyRead) {
  // The loop value picks the variant: -1 leaves the limit out of the published meta, 0 publishes
  // it as zero. Both must give the same error.
  for (int64_t zero : {int64_t{-1}, int64_t{0}}) {
    VaultFaults f;
    if (zero < 0) {
      f.dropLimits = {"audit_page_max"};
    } else {
      v_->vault->SetLimit("audit_page_max", 0);
    }
    // On the second pass this also replaces the faults of the first, so the limit is published
    // again and it is its zero value that is tested.
    v_->vault->SetFaults(f);
    const size_t before = v_->vault->requests().size();
    Error err = Cycle();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrLimitMissing()));
    EXPECT_EQ(err.Message(),
              "secretsync: the vault server did not publish a required limit: audit_page_max");
    EXPECT_EQ(Meta("last_error"), "limit_missing");
    // Only the meta was asked for.
    const auto reqs = v_->vault->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().path, "/v1/meta");
  }
}

TEST_F(SyncCycle, WithoutTheOptionalLimitsTheCycleRunsAndASuccessClearsLastError) {
  v_->SeedItems(1);
  VaultFaults f;
  f.syncOff = true;
  v_->vault->SetFaults(f);
  Error off = Cycle();
  EXPECT_TRUE(errors::Is(off, ErrServerSyncOff()));
  EXPECT_EQ(Meta("last_error"), "sync_disabled");

  v_->vault->SetFaults(VaultFaults{});
  // Asks for the limits directly, because a cycle does not hand them out. The three optional ones
  // checked first come back as zero without failing the call.
  auto limits = CheckMeta(bg_, *e_);
  ASSERT_TRUE(limits.ok()) << limits.error().Message();
  EXPECT_EQ(limits->sealed_ttl_s, 0);
  EXPECT_EQ(limits->sealed_page_max, 0);
  EXPECT_EQ(limits->lookup_tags_max, 0);
  EXPECT_EQ(limits->idempotency_ttl, std::chrono::seconds(86400));
  EXPECT_EQ(limits->changes_page_max, 500);
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Meta("last_error"), "");
}

TEST_F(SyncCycle, ARemovedDeviceIsRecordedAsDeviceRemoved) {
  VaultFaults f;
  f.forbidden = true;
  v_->vault->SetFaults(f);
  Error err = Cycle();
  EXPECT_TRUE(errors::Is(err, ErrDeviceRemoved())) << err.Message();
  EXPECT_EQ(Meta("last_error"), "device_removed");
  // A forbidden answer is recorded as an outcome and not as an alarm, so it does not halt later
  // cycles the way a stored alarm does.
  EXPECT_EQ(Meta("alarm"), "");
}

TEST_F(SyncCycle, ACancelledCycleStillRecordsItsOutcome) {
  v_->SeedItems(2);
  auto c = ctx::WithCancel(bg_);
  // Cancels right after the replay has been committed. The hook itself returns no error, so the
  // cycle has to notice the cancelled context on its own.
  e_->crashAt = [&](std::string_view point) -> Error {
    if (point == "after_replay_commit") c.cancel();
    return {};
  };
  Report r;
  Error err = e_->SyncOnce(c.ctx, {}, r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, errors::ErrCanceled())) << err.Message();
  // The cycle's own context is already cancelled when this value is written, so recording the
  // outcome must not depend on it.
  EXPECT_EQ(Meta("last_error"), "cancelled");
  // What the pull committed before the cancellation stays.
  EXPECT_EQ(r.Pulled, 2);
  EXPECT_EQ(MetaInt("cursor"), 2);
}

TEST_F(SyncCycle, AFaultPointStopsTheCycleAndIsRecorded) {
  v_->SeedItems(1);
  e_->crashAt = [](std::string_view point) -> Error {
    // The hook's error ends the cycle and reaches the caller unchanged. It matches no known error,
    // so it is recorded under the general code "error".
    return point == "after_enqueue" ? Error::New("stop here") : Error();
  };
  Error err = Cycle();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop here");
  EXPECT_EQ(Meta("last_error"), "error");
  EXPECT_EQ(MetaInt("cursor"), 1) << "the pull before the fault point committed";
}

TEST_F(SyncCycle, TheLockWaitsAndTheEnabledCheckRecordNothing) {
  auto held = syncstate::AcquireCycleLock(bg_, v_->syncDir, std::chrono::seconds(1));
  ASSERT_TRUE(held.ok());
  SyncOptions quick;
  quick.LockWait = std::chrono::milliseconds(60);
  Report r;
  Error err = e_->SyncOnce(bg_, quick, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("lockhome: home directory is locked by another Zolvane process"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(held->Unlock());
  // A cycle that never got the lock leaves last_error alone.
  EXPECT_EQ(Meta("last_error"), "");

  // Sync turned off by another process since the engine opened.
  auto cfg = ReadConfig(v_->syncDir);
  // ReadConfig can succeed without finding a config, so both the result and the optional inside it
  // are checked before the double dereference.
  ASSERT_TRUE(cfg.ok() && *cfg);
  Config off = **cfg;
  off.Enabled = false;
  off.SetupState = std::string(kSetupItemsUploaded);
  ASSERT_FALSE(WriteConfig(v_->syncDir, off));
  Error disabled = Cycle();
  EXPECT_TRUE(errors::Is(disabled, ErrNotEnabled())) << disabled.Message();
  EXPECT_EQ(Meta("last_error"), "");
  // SetupUnchanged looks at the setup state, not at enabled.
  EXPECT_TRUE(errors::Is(SetupUnchanged(*e_), ErrNotEnabled()));
  // The engine still held the setup state from when it was opened, while the file now has another.
  // Once both agree the check passes, although Enabled is still false in the file.
  e_->cfg.SetupState = off.SetupState;
  EXPECT_FALSE(SetupUnchanged(*e_));

  // An unreadable config.json is reported with both errors testable.
  testing::WriteFile(v_->syncDir + "/config.json", "{not json");
  Error unreadable = StillEnabled(*e_);
  EXPECT_TRUE(errors::Is(unreadable, ErrConfigUnreadable())) << unreadable.Message();
}

TEST_F(SyncCycle, AcceptSealedSwitchedElsewhereReachesTheEngine) {
  EXPECT_FALSE(e_->cfg.AcceptSealed);
  auto changed = SetAcceptSealed(bg_, v_->syncDir, true);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  // The switch was written to the sync directory, not to this engine, so the cycle has to take it
  // over into the engine's own cfg.
  ASSERT_FALSE(Cycle());
  EXPECT_TRUE(e_->cfg.AcceptSealed);
}

// The cursor is at 4 and the role change names a fence at position 2, with entries[1].head as the
// head there. As the fence lies below the cursor, the log is read again from 0; the four known
// entries do not count as pulled, and the re-read flag is back at 0 afterwards.
TEST_F(SyncCycle, ARoleChangeFencedBelowTheCursorReReadsTheLog) {
  v_->SeedItems(4);
  ASSERT_FALSE(Cycle());
  const auto entries = v_->vault->entries();
  v_->AppendEvent(v_->self, "role_set",
                  zvv1::Object{{"account", "bob@example.com"},
                               {"role", "editor"},
                               {"log_fence", 2},
                               {"log_head", entries[1].head}});
  const size_t before = v_->vault->requests().size();
  Report r;
  ASSERT_FALSE(Cycle(&r)) << Meta("last_error");
  EXPECT_EQ(MetaInt("replay_from_start"), 0);
  EXPECT_EQ(r.Pulled, 0);
  const auto reqs = v_->vault->requests();
  bool fromStart = false;
  for (size_t i = before; i < reqs.size(); ++i) {
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    if (reqs[i].query.rfind("cursor=0&", 0) == 0) fromStart = true;
  }
  EXPECT_TRUE(fromStart);
}

TEST_F(SyncCycle, AReReadThatMeetsAnotherHistoryRaisesRollback) {
  v_->SeedItems(3);
  ASSERT_FALSE(Cycle());
  // The vault now serves another record at position 2 (an unfenced role
  // change owes the re-read); the chain it builds no longer ends at the
  // kept head.
  VaultEntry swapped = v_->vault->entries()[1];
  // A newly made record for the same item, so the entry is not broken in itself and the difference
  // shows in the chain of heads.
  swapped.record = v_->Record(v_->self, swapped.itemID, 0, "SECRET_OTHER", "o");
  v_->vault->ReplaceEntry(swapped);
  v_->AppendEvent(v_->self, "role_set",
                  zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
  Error err = Cycle();
  EXPECT_EQ(AlarmCode(err), "rollback") << err.Message();
  // The flag must survive the failed cycle; clearing it would let a later cycle go on from the
  // kept cursor without having checked the history.
  EXPECT_EQ(MetaInt("replay_from_start"), 1) << "the re-read is still owed";
}

TEST_F(SyncCycle, AMembershipAlarmOfOlderVerifiersIsReVerifiedOnce) {
  v_->SeedItems(1);
  // Without a gen the stored mark is left as it is. The first call below therefore runs with no
  // mark, since no cycle has run yet, and the second with the 1 that the first cycle wrote.
  auto store = [&](const char* code, std::optional<int64_t> gen) {
    ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(tx.SetMetaString(bg_, "alarm", code));
      if (gen) ZV_TRY_STATUS(tx.SetMetaInt(bg_, "alarm_verifier_gen", *gen));
      return {};
    }));
  };
  // Without the verifier mark, a log that verifies now clears the alarm
  // and the cycle runs.
  store("membership", std::nullopt);
  Report r;
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  EXPECT_EQ(Meta("alarm"), "");
  EXPECT_EQ(MetaInt("alarm_verifier_gen"), 1);
  EXPECT_EQ(r.Pulled, 1);

  // Marked by the current verifiers (the mark never goes back), or another
  // code: it stands.
  store("membership", std::nullopt);
  EXPECT_EQ(AlarmCode(Cycle()), "membership");
  store("rollback", std::nullopt);
  EXPECT_EQ(AlarmCode(Cycle()), "rollback");
  EXPECT_EQ(Meta("alarm"), "rollback");

  // A log that still does not verify keeps the alarm and marks it.
  testing::ScopedHome home;
  SeededVault v(home.zolvane_home());
  auto e = v.Open(bg_);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // This engine has run no cycle, so its store has no mark and the alarm qualifies for one more
  // verification, which then fails on the broken signature.
  ASSERT_FALSE((*e)->state->Update(
      bg_, [&](syncstate::Tx& tx) { return tx.SetMetaString(bg_, "alarm", "membership"); }));
  VaultFaults f;
  f.badMembershipSig = true;
  v.vault->SetFaults(f);
  EXPECT_EQ(AlarmCode((*e)->SyncOnce(bg_, {}, r)), "membership");
  EXPECT_EQ(StoredAlarm(bg_, *(*e)->state).Message(),
            "secretsync: integrity alarm, sync halted: membership");
  int64_t gen = 0;
  ASSERT_FALSE((*e)->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto g, tx.MetaInt(bg_, "alarm_verifier_gen"));
    gen = g.value_or(0);
    return {};
  }));
  EXPECT_EQ(gen, 1);
  EXPECT_FALSE((*e)->Close());
}

TEST(SyncCycleParts, ErrorCodesFollowTheTable) {
  zvvhttp::APIError quota;
  quota.Status = 429;
  quota.Code = "rate_limited";
  const Error api = zvvhttp::APIErrorValue(quota);
  // Wraps the same API error together with ErrAuditUpdateRefused, so both can be matched. The
  // plain error maps to rate_limited and this one to audit_rate_limited.
  const Error auditAPI = Error::Wrapping(ErrAuditUpdateRefused().Message() + ": " + api.Message(),
                                         {ErrAuditUpdateRefused(), api});
  // One error and its expected code. In the joined rows, ErrMassDelete comes before
  // ErrDeviceRemoved yet device_removed wins, so the order of the code table decides and not the
  // order of the parts; a part that matches no row is passed over.
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {ErrDeviceRemoved(), "device_removed"},
      {Errorf("{}: row 3", ErrRecordRefused()), "push_refused"},
      {ErrOverQuota(), "quota_exceeded"},
      {auditAPI, "audit_rate_limited"},
      {api, "rate_limited"},
      {ErrMembershipChurn(), "membership_race"},
      {ErrMassDelete(), "mass_delete_blocked"},
      {ErrServerSyncOff(), "sync_disabled"},
      {Errorf("{}: audit_page_max", ErrLimitMissing()), "limit_missing"},
      {ErrAuditRefused(), "audit_rejected"},
      {ErrAuditAhead(), "audit_epoch_ahead"},
      {Errorf("{}: x", zvvhttp::ErrMalformedResponse()), "malformed_response"},
      {errors::ErrCanceled(), "cancelled"},
      {errors::ErrDeadlineExceeded(), "cancelled"},
      {Error::New("disk full"), "error"},
      // The first matching row wins, part by part of a joined error.
      {JoinErrors({ErrMassDelete(), ErrDeviceRemoved()}), "device_removed"},
      {JoinErrors({Error::New("x"), ErrOverQuota()}), "quota_exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCodeOf(c.err), c.code) << c.err.Message();
}

TEST(SyncCycleParts, JoinedErrorsMatchEachPartAndReadLineByLine) {
  // Parts without an error are dropped: if none is left the result is no error, and a single
  // remaining one keeps its message without an added line.
  EXPECT_FALSE(JoinErrors({Error(), Error()}));
  const Error one = Error::New("one");
  EXPECT_EQ(JoinErrors({Error(), one}).Message(), "one");
  Error both = JoinErrors({ErrRecordRefused(), alarm("fork")});
  EXPECT_TRUE(errors::Is(both, ErrRecordRefused()));
  // An ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(AsAlarmError(both), nullptr);
  EXPECT_EQ(AsAlarmError(both)->Code, "fork");
  EXPECT_EQ(both.Message(), ErrRecordRefused().Message() +
                                "\nsecretsync: integrity alarm, sync halted: fork");
}

TEST(SyncCycleParts, DuplicateAttentionIsListedOnceInFirstOrder) {
  Report r;
  // The third entry equals the first in all four fields and is dropped. The fourth differs in its
  // last field alone and stays, so four entries become three.
  r.Attention = {{"conflict", "", "i1", ""},
                 {"item_quarantined", "decrypt_failed", "i2", ""},
                 {"conflict", "", "i1", ""},
                 {"conflict", "", "i1", "ref"}};
  EXPECT_TRUE(r.NeedsAttention());
  DedupeAttention(r);
  ASSERT_EQ(r.Attention.size(), 3u);
  EXPECT_EQ(r.Attention[0].ItemID, "i1");
  EXPECT_EQ(r.Attention[1].Code, "item_quarantined");
  EXPECT_EQ(r.Attention[2].Ref, "ref");
  EXPECT_FALSE(Report{}.NeedsAttention());
}

TEST(SyncCycleParts, LimitsAreCheckedInTableOrder) {
  zvvhttp::Meta m;
  // An empty meta lacks every required limit, and the error names the first one of the table.
  auto first = LimitsFromMeta(m);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(),
            "secretsync: the vault server did not publish a required limit: changes_page_max");
  for (std::string_view k : kRequiredLimits) m.Limits[std::string(k)] = 5;
  // A negative optional limit is read as 0, the same as an absent one, while the 7 below is passed
  // through.
  m.Limits["sealed_ttl_s"] = -3;
  m.Limits["sealed_page_max"] = 7;
  auto l = LimitsFromMeta(m);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->sealed_ttl_s, 0);
  EXPECT_EQ(l->sealed_page_max, 7);
  // Two required limits are zero at once, and the error names membership_page_max because it comes
  // before audit_page_max in the table.
  m.Limits["membership_page_max"] = 0;
  m.Limits["audit_page_max"] = 0;
  auto missing = LimitsFromMeta(m);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "secretsync: the vault server did not publish a required limit: membership_page_max");
}

}  // namespace
}  // namespace zv::secretsync
