#include "secrets/secretsync/exposure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"
#include "support/vault_standin.h"
#include "synced_items.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;
using testing::StandinID;
using testing::VaultFaults;
namespace ti = testitems;

// Errors convert to true when they hold a failure, so ASSERT_FALSE and EXPECT_FALSE around a call
// here mean that it succeeded.
class SyncHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each round (a case of a table) gets a home of its own.
    v_ = std::make_unique<SeededVault>(home_.zolvane_home() + "/r" + std::to_string(round_++));
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  // The engine is null when SetUp stopped at a failed Open, and there is then nothing to close.
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  Error Write(const syncstate::TxFunc& fn) { return e_->state->Update(bg_, fn); }
  // A missing key reads as "", so an expected "" covers both a removed alarm and one stored as
  // empty.
  std::string Meta(const char* key) {
    std::string out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaString(bg_, key));
      out = v.value_or("");
      return {};
    }));
    return out;
  }
  // A missing key reads as 0, so this cannot tell an unset number from a stored 0.
  int64_t MetaInt(const char* key) {
    int64_t out = 0;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto v, tx.MetaInt(bg_, key));
      out = v.value_or(0);
      return {};
    }));
    return out;
  }

  ctx::Context bg_ = ctx::Context::Background();
  testing::ScopedHome home_;
  int round_ = 0;
  // Members are destroyed in reverse order: the engine goes before the vault it was opened from,
  // and both before the home directory.
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
};

class ExposureMarking : public SyncHome {
 protected:
  // A local secret synced as item n at key epoch `epoch`, marked to rotate
  // since epoch 2; `edited` moves the local entry past its mapping.
  struct Spec {
    int n;
    int64_t head_epoch = 1;  // 0: no stored head
    bool tombstone = false;
    bool edited = false;
    bool local_only = false;
  };
  // Ref and Item derive both names from one number, so a test can find a secret again without
  // keeping ids: 3 gives SECRET_3 and StandinID(703).
  std::string Ref(int n) { return "SECRET_" + std::to_string(n); }
  std::string Item(int n) { return StandinID(700 + n); }
  void Seed(const Spec& s) {
    ASSERT_FALSE(v_->store->Set(bg_, Ref(s.n), "value", "test"));
    // Read before the optional edit, so the mapping records the first write. With `edited` the
    // entry then has moved on from the sequence in its mapping, as after a local change not yet
    // synced.
    int64_t seq = EntrySeq(Ref(s.n));
    if (s.edited) {
      ASSERT_FALSE(v_->store->Set(bg_, Ref(s.n), "edited", "test"));
    }
    // Head, mapping and rotate row go into one transaction. The row says since epoch 2, so the
    // default head epoch of 1 is still affected, while a head at epoch 2 is already resolved.
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      if (s.head_epoch > 0) {
        auto rec = ti::Sealed(*v_, {Item(s.n), 0, s.head_epoch, s.tombstone},
                              s.tombstone ? ti::Gone() : ti::Secret(Ref(s.n)));
        if (auto r = tx.PutItem(bg_, ti::Head(rec, s.n)); !r.ok()) return r.error();
      }
      auto row = ti::Mapping(e_->dev.LSK, Ref(s.n), Item(s.n), seq);
      if (s.local_only) row.LocalOnlyReason = "too_large";
      ZV_TRY_STATUS(tx.PutLocalMap(bg_, row));
      return tx.MarkNeedsRotate(bg_, Item(s.n), 2);
    }));
  }
  // Fails the test and returns 0 when no entry has this name.
  int64_t EntrySeq(const std::string& ref) {
    auto snap = v_->store->Snapshot(bg_);
    EXPECT_TRUE(snap.ok());
    for (const auto& e : snap->Entries)
      if (e.Ref == ref) return e.Seq;
    ADD_FAILURE() << "no entry " << ref;
    return 0;
  }
  bool Exposed(int n) {
    auto md = v_->store->Describe(bg_, Ref(n));
    EXPECT_TRUE(md.ok());
    return md.ok() && md->Exposed();
  }
  // Returns the item ids that still have a rotate row, without their epochs. A row and an exposure
  // mark are separate: items 2 and 6 keep the row without being marked.
  std::set<std::string> Marked() {
    std::set<std::string> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto rows, tx.NeedsRotate(bg_));
      for (const auto& [item, since] : rows) out.insert(item);
      return {};
    }));
    return out;
  }
};

TEST_F(ExposureMarking, MarksUnchangedSecretsAndClearsResolvedOnes) {
  Seed({1});                            // readable by the removed device, unchanged since
  Seed({2, 1, false, /*edited=*/true});  // edited locally after it was last synced
  Seed({3, /*head_epoch=*/2});           // written again under the new key epoch
  Seed({4, 1, /*tombstone=*/true});      // deleted since
  Seed({5, /*head_epoch=*/0});           // no stored head yet
  Seed({6, 1, false, false, /*local_only=*/true});
  // Item 3's secret was marked by an earlier pass.
  ASSERT_TRUE(v_->store->MarkExposure(bg_, {{Ref(3), EntrySeq(Ref(3))}}, {},
                                      std::chrono::system_clock::now())
                  .ok());

  // Item 3 starts out marked, so its later false shows that the pass clears marks as well as
  // setting them. Items 3 and 4 lose their rows, one by its epoch 2 head and the other by its
  // tombstone; item 5 keeps its row for lack of a head.
  ASSERT_FALSE(ReconcileExposure(bg_, *e_));
  EXPECT_TRUE(Exposed(1));
  EXPECT_FALSE(Exposed(2));
  EXPECT_FALSE(Exposed(3));
  EXPECT_FALSE(Exposed(6));
  EXPECT_EQ(Marked(), (std::set<std::string>{Item(1), Item(2), Item(5), Item(6)}));

  // Item 1 is written under the new epoch: its mark and row go.
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    // The new head is at epoch 2, which reaches the row's since epoch. The local entry is not
    // touched, so the head alone resolves the item.
    auto rec = ti::Sealed(*v_, {Item(1), 1, 2}, ti::Secret(Ref(1)));
    auto r = tx.PutItem(bg_, ti::Head(rec, 10));
    return r.ok() ? Error() : r.error();
  }));
  ASSERT_FALSE(ReconcileExposure(bg_, *e_));
  EXPECT_FALSE(Exposed(1));
  EXPECT_EQ(Marked(), (std::set<std::string>{Item(2), Item(5), Item(6)}));
}

TEST_F(ExposureMarking, MarkIsKeptAndNotRestampedByLaterPasses) {
  Seed({1});
  ASSERT_FALSE(ReconcileExposure(bg_, *e_));
  auto first = v_->store->Describe(bg_, Ref(1));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->Exposed());
  ASSERT_FALSE(ReconcileExposure(bg_, *e_));
  auto again = v_->store->Describe(bg_, Ref(1));
  ASSERT_TRUE(again.ok());
  // A second pass that marked the secret again would store a later time, so equal times show the
  // first one was kept.
  EXPECT_EQ(again->ExposedAt, first->ExposedAt);
}

TEST_F(ExposureMarking, CycleOutcomeRunsTheExposurePass) {
  // The secret arrives by the pull, as every synced one does.
  v_->vault->Append("applied", ti::Sealed(*v_, {Item(1)}, ti::Secret(Ref(1))), 1, std::nullopt);
  Report r;
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  // Added after the first cycle has brought the secret in. ReconcileExposure is not called here,
  // so the mark seen at the end must come from the second cycle.
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) { return tx.MarkNeedsRotate(bg_, Item(1), 2); }));
  ASSERT_FALSE(e_->SyncOnce(bg_, {}, r));
  EXPECT_TRUE(Exposed(1));
}

class AlarmRecheck : public SyncHome {
 protected:
  // Without a gen the alarm_verifier_gen key stays absent, which is the state that lets a
  // membership alarm be rechecked.
  void StoreAlarm(const std::string& code, std::optional<int64_t> gen) {
    ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(tx.SetMetaString(bg_, "alarm", code));
      if (gen) return tx.SetMetaInt(bg_, "alarm_verifier_gen", *gen);
      return {};
    }));
  }
  Error Cycle() {
    Report r;
    return e_->SyncOnce(bg_, {}, r);
  }
  // Gives 0 once a test has dropped the vault, instead of reading through a null pointer.
  size_t MetaRequests() { return v_->vault ? v_->vault->CountRequests("/v1/meta") : 0; }
};

// Each case lacks one condition: rollback has no mark but is another kind of alarm, membership
// already carries mark 1, and fork is another kind with a stored 0. Zero meta requests shows the
// stored alarm was returned without asking the vault.
TEST_F(AlarmRecheck, OnlyAnUnmarkedMembershipAlarmIsRechecked) {
  struct Case {
    const char* code;
    std::optional<int64_t> gen;
  };
  for (const Case& c : {Case{"rollback", std::nullopt}, Case{"membership", 1},
                        Case{"fork", 0}}) {
    SCOPED_TRACE(c.code);
    // The framework has already run SetUp once, so each round closes that engine and opens a new
    // home, where the request count starts from zero. The framework's own TearDown closes the last
    // one.
    TearDown();
    SetUp();
    StoreAlarm(c.code, c.gen);
    Error err = Cycle();
    ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
    EXPECT_EQ(AsAlarmError(err)->Code, c.code);
    EXPECT_EQ(MetaRequests(), 0u);
    EXPECT_EQ(Meta("alarm"), c.code);
  }
}

TEST_F(AlarmRecheck, LogThatNowVerifiesClearsTheAlarm) {
  StoreAlarm("membership", std::nullopt);
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Meta("alarm"), "");
  // The mark is written after a successful recheck too, not only after a failed one.
  EXPECT_EQ(MetaInt("alarm_verifier_gen"), 1);
  EXPECT_GT(v_->vault->CountRequests("/changes"), 0u);  // the cycle went on
}

TEST_F(AlarmRecheck, LogThatStillFailsKeepsTheAlarmForGood) {
  StoreAlarm("membership", std::nullopt);
  VaultFaults f;
  f.badMembershipSig = true;
  v_->vault->SetFaults(f);
  Error err = Cycle();
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(Meta("alarm"), "membership");
  EXPECT_EQ(MetaInt("alarm_verifier_gen"), 1);

  v_->vault->SetFaults({});
  // Counted after the fault is lifted and before the next cycle. The log would verify now, but
  // mark 1 from the failed recheck ends the matter, so the count must not grow.
  const size_t asked = MetaRequests();
  err = Cycle();
  ASSERT_NE(AsAlarmError(err), nullptr);
  EXPECT_EQ(MetaRequests(), asked);
}

// A refused fetch proves nothing about the log, so the mark stays unset and a later cycle may try
// again. The returned error carries both the stored alarm and the cause of the failed fetch.
TEST_F(AlarmRecheck, FailureThatIsNoAlarmKeepsTheAlarmAndLeavesTheMarkUnset) {
  StoreAlarm("membership", std::nullopt);
  VaultFaults f;
  f.forbidden = true;  // the membership fetch fails, the meta still answers
  v_->vault->SetFaults(f);
  Error err = Cycle();
  ASSERT_NE(AsAlarmError(err), nullptr) << err.Message();
  EXPECT_EQ(AsAlarmError(err)->Code, "membership");
  EXPECT_TRUE(errors::Is(err, ErrDeviceRemoved())) << err.Message();
  EXPECT_EQ(Meta("alarm"), "membership");
  EXPECT_EQ(MetaInt("alarm_verifier_gen"), 0);

  // With the service gone altogether, the same holds.
  v_->vault.reset();
  // Only some error is required here, as its kind is not checked; the kept alarm and the unset
  // mark are what matter.
  err = Cycle();
  ASSERT_TRUE(err);
  EXPECT_EQ(Meta("alarm"), "membership");
  EXPECT_EQ(MetaInt("alarm_verifier_gen"), 0);
}

}  // namespace
}  // namespace zv::secretsync
