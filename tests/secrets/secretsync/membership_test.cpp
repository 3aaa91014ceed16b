/*
 * Tests how the membership log is fetched, verified and stored, first through FetchMembership
 * alone and then through whole cycles. A fetch extends a MembershipView in memory,
 * PersistMembership writes that view to the sync store, and StoredMembership loads it again, so
 * the next fetch can start where the stored log ends. SetUp opens the engine without a cycle,
 * which leaves the store without events until a test persists some. Bad logs are told apart by the
 * alarm code or the error kind they give.
 */
#include "secrets/secretsync/membership.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/wraps.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

using testing::SeededVault;

class Membership : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<SeededVault>(home_.zolvane_home());
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  MembershipView Stored() {
    MembershipView view;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(view, StoredMembership(bg_, tx));
      return {};
    }));
    return view;
  }
  // Pins the key of self as the anchor the chain must start from. The 200 is the page limit that
  // shows up in the query.
  Error Fetch(MembershipView& view) {
    return FetchMembership(bg_, *e_, view, v_->self.Record.SignPub, std::nullopt, 200);
  }
  // Keeps overwriting q, so the latest matching request wins. The number 11 is the length of
  // "/membership", and a path must be longer than that to match.
  std::string LastMembershipQuery() {
    std::string q;
    for (const auto& r : v_->vault->requests()) {
      if (r.path.size() > 11 && r.path.compare(r.path.size() - 11, 11, "/membership") == 0) {
        q = r.query;
      }
    }
    return q;
  }
  // Returns a copy of the code, since the alarm lives inside the error and a caller often passes a
  // temporary. Success and errors that are no alarm both give "".
  static std::string AlarmCode(const Error& err) {
    const AlarmError* a = AsAlarmError(err);
    return a == nullptr ? "" : a->Code;
  }

  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<SeededVault> v_;
  std::unique_ptr<Engine> e_;
};

TEST_F(Membership, FetchesAfterTheStoredLogAndPersistsItOnce) {
  MembershipView empty = Stored();
  EXPECT_TRUE(empty.values.empty());
  ASSERT_FALSE(Fetch(empty));
  EXPECT_EQ(LastMembershipQuery(), "from=0&limit=200");
  // Genesis at seq 0 and the member_add at seq 1; the state's Seq is that of the last event, not
  // the count.
  ASSERT_EQ(empty.events.size(), 2u);
  EXPECT_EQ(empty.state.Seq, 1);
  EXPECT_EQ(empty.state.Head, empty.hashes.back());

  // Persisting twice stores each event once; the second pass is accepted.
  for (int pass = 0; pass < 2; ++pass) {
    // Both passes hand over the same view, so the second one offers events that are already
    // stored.
    ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(auto att, PersistMembership(bg_, tx, empty, e_->cfg.DeviceID));
      EXPECT_TRUE(att.empty());
      return {};
    })) << pass;
  }
  MembershipView stored = Stored();
  EXPECT_EQ(stored.events.size(), 2u);
  // With events 0 and 1 stored, 2 is the index at which new ones would begin, and also the from of
  // the next query.
  EXPECT_EQ(stored.newFrom, 2u);
  EXPECT_EQ(stored.hashes, empty.hashes);
  ASSERT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto hist, tx.DeviceHistory(bg_, v_->reader.Record.DeviceID));
    EXPECT_EQ(hist.size(), 1u);
    if (!hist.empty()) {
      EXPECT_EQ(hist[0].AddedSeq, 1);
    }
    ZV_ASSIGN_OR_RETURN(auto st, tx.MembershipState(bg_));
    EXPECT_TRUE(st.has_value());
    return {};
  }));

  // The next fetch asks only for what follows the stored log.
  ASSERT_FALSE(Fetch(stored));
  EXPECT_EQ(LastMembershipQuery(), "from=2&limit=200");
}

TEST_F(Membership, AServedEventOutOfSequenceIsARollback) {
  // The second event as logged, claiming another position.
  MembershipView probe;
  ASSERT_FALSE(Fetch(probe));
  // Everything but Seq is kept. The event is still served second, where seq 1 is due, so the
  // claimed 7 leaves a gap.
  zvv1::MembershipEvent ev = probe.events[1];
  ev.Seq = 7;
  v_->vault->ReplaceMembershipEvent(1, ev);
  MembershipView view;
  EXPECT_EQ(AlarmCode(Fetch(view)), "rollback");
  EXPECT_EQ(view.events.size(), 1u) << "nothing after the gap was taken";
}

TEST_F(Membership, AChainThatDropsThisDeviceMeansItWasRemoved) {
  // Written by peer, another owner device, so the removal is a valid event and the chain still
  // verifies up to seq 2. The error must therefore report the removal and not a broken log.
  v_->AppendEvent(v_->peer, "device_remove",
                  zvv1::Object{{"device_id", v_->self.Record.DeviceID},
                               {"reason", "lost"},
                               {"log_fence", 0},
                               {"log_head", ""}});
  MembershipView view;
  Error err = Fetch(view);
  EXPECT_TRUE(errors::Is(err, ErrDeviceRemoved())) << err.Message();
  EXPECT_EQ(view.state.Seq, 2) << "the verified state stays in the view";
  Report r;
  Error cycle = e_->SyncOnce(bg_, {}, r);
  EXPECT_TRUE(errors::Is(cycle, ErrDeviceRemoved())) << cycle.Message();
}

TEST_F(Membership, APinnedAnchorOfAnotherKeyIsAMembershipAlarm) {
  MembershipView view;
  // The key of peer belongs to a real owner device of this vault, which is not enough: the anchor
  // has to be the key the chain itself starts from.
  Error err = FetchMembership(bg_, *e_, view, v_->peer.Record.SignPub, std::nullopt, 200);
  EXPECT_EQ(AlarmCode(err), "membership") << err.Message();
}

TEST_F(Membership, PrefixStatesAreVerifiedOnceAndBoundedByTheLog) {
  // Raises bob from reader to editor at seq 2, so the states at 1 and 2 differ in a way the test
  // can see.
  v_->AppendEvent(v_->self, "role_set",
                  zvv1::Object{{"account", "bob@example.com"}, {"role", "editor"}});
  MembershipView view;
  ASSERT_FALSE(Fetch(view));
  ASSERT_EQ(view.state.Seq, 2);

  auto now = view.Prefix(2);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Head, view.state.Head);
  EXPECT_TRUE(view.prefixes.empty()) << "the current state needs no re-verification";

  auto earlier = view.Prefix(1);
  ASSERT_TRUE(earlier.ok()) << earlier.error().Message();
  EXPECT_EQ(earlier->Seq, 1);
  // Hashes are indexed by seq, so the head after event 1 is hashes[1].
  EXPECT_EQ(earlier->Head, view.hashes[1]);
  EXPECT_EQ(earlier->FindDevice(v_->reader.Record.DeviceID)->Role, "reader");
  EXPECT_EQ(view.prefixes.size(), 1u);
  // A second ask is answered from what the view remembers.
  view.values[0] = zvv1::Value();
  auto again = view.Prefix(1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Head, earlier->Head);

  // The log covers seq 0 to 2. A seq on either side of it is reported as withheld and not answered
  // with the nearest state.
  EXPECT_EQ(AlarmCode(view.Prefix(3).error()), "withheld");
  EXPECT_EQ(AlarmCode(view.Prefix(-1).error()), "withheld");
  // A seq not yet remembered over a chain that no longer verifies.
  EXPECT_EQ(AlarmCode(view.Prefix(0).error()), "membership");
}

TEST_F(Membership, ARekeyWrappedForThisDeviceBringsItsNewKeyAndRotationMarks) {
  const std::string newKey(32, '\x43');
  // One wrap of the new key for each current device, bound to the vault, key epoch 2 and the
  // device's id. The rekey event carries only a digest over all of them.
  std::vector<zvv1::X25519Wrap> wraps;
  for (const zvv1::DeviceRecord& d : v_->state.Devices) {
    auto w = zvv1::WrapToDevice(newKey, v_->vaultID, 2, d.DeviceID, *zvv1::B64Decode(d.KxPub));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    wraps.push_back(*w);
  }
  auto digest = zvv1::WrapsDigest(wraps);
  ASSERT_TRUE(digest.ok()) << digest.error().Message();
  const std::string item = testing::StandinID(1000);
  v_->AppendEvent(v_->self, "rekey",
                  zvv1::Object{{"new_key_epoch", 2},
                               {"wraps_digest", *digest},
                               {"needs_rotate", zvv1::Array{item}}});
  ASSERT_EQ(v_->state.Seq, 2);

  // Without the wraps the vault withholds what the event committed to.
  Report r;
  EXPECT_EQ(AlarmCode(e_->SyncOnce(bg_, {}, r)), "wrap_substituted");

  // The successful run gets a vault and home of its own, so nothing from the failed cycle can
  // affect it.
  testing::ScopedHome home;
  SeededVault v(home.zolvane_home());
  std::vector<zvv1::X25519Wrap> w2;
  for (const zvv1::DeviceRecord& d : v.state.Devices) {
    w2.push_back(*zvv1::WrapToDevice(newKey, v.vaultID, 2, d.DeviceID, *zvv1::B64Decode(d.KxPub)));
  }
  v.AppendEvent(v.self, "rekey",
                zvv1::Object{{"new_key_epoch", 2},
                             {"wraps_digest", *zvv1::WrapsDigest(w2)},
                             {"needs_rotate", zvv1::Array{item}}});
  // These have to be the wraps whose digest the event carries; the cycle checks them against it
  // before it takes the key.
  v.vault->SetWraps(2, w2);
  auto e = v.Open(bg_);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  Error err = (*e)->SyncOnce(bg_, {}, r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(v.keys->vaultKeys[2], newKey);
  ASSERT_FALSE((*e)->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto marks, tx.NeedsRotate(bg_));
    EXPECT_EQ(marks.size(), 1u);
    // The mark holds the key epoch of the rekey that asked for the rotation. A missing item would
    // read as 0 here.
    EXPECT_EQ(marks[item], 2);
    ZV_ASSIGN_OR_RETURN(auto scanned, tx.MetaInt(bg_, "needs_rotate_seq"));
    // The rekey is at seq 2, so the scan for marks resumes at 3, one past the last event it has
    // read.
    EXPECT_EQ(scanned.value_or(0), 3);
    return {};
  }));
  // TearDown closes only e_, so this second engine is closed here.
  EXPECT_FALSE((*e)->Close());
}

TEST(MembershipParts, RecoveryAuthorsAreTrackedFromGenesisAndRotation) {
  std::set<std::string> ids;
  zvv1::MembershipEvent ev;
  ev.Type = "device_add";
  // An event of another type is passed over without reading its body, which is still unset here.
  EXPECT_FALSE(TrackRecoveryAuthor(ids, ev));
  EXPECT_TRUE(ids.empty());
  ev.Type = "genesis";
  const auto d = testing::StandinDevice(5, "ada@example.com", "owner");
  ev.Body = zvv1::Object{{"recovery_sign_pub", d.Record.SignPub}};
  ASSERT_FALSE(TrackRecoveryAuthor(ids, ev));
  EXPECT_EQ(ids, std::set<std::string>{d.Record.DeviceID});
  ev.Type = "recovery_rotate";
  // A number where a key string belongs must raise an alarm, not be skipped.
  ev.Body = zvv1::Object{{"recovery_sign_pub", 7}};
  // The alarm lives inside the error: keep the error while reading it.
  const Error err = TrackRecoveryAuthor(ids, ev);
  const AlarmError* a = AsAlarmError(err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "membership");
}

TEST_F(Membership, TheReplayMarkerIsClearedOnlyWhenSet) {
  // All steps share one transaction, so each read sees the writes before it. Clearing leaves a
  // stored 0 and does not remove the value, which is why -1 stands for absent in the last check.
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(ClearReplayFromStart(bg_, tx));
    ZV_ASSIGN_OR_RETURN(auto unset, tx.MetaInt(bg_, "replay_from_start"));
    EXPECT_FALSE(unset.has_value()) << "nothing written for an unset marker";
    ZV_ASSIGN_OR_RETURN(bool off, LoadReplayFromStart(bg_, tx));
    EXPECT_FALSE(off);
    ZV_TRY_STATUS(tx.SetMetaInt(bg_, "replay_from_start", 1));
    ZV_ASSIGN_OR_RETURN(bool on, LoadReplayFromStart(bg_, tx));
    EXPECT_TRUE(on);
    ZV_TRY_STATUS(ClearReplayFromStart(bg_, tx));
    ZV_ASSIGN_OR_RETURN(auto cleared, tx.MetaInt(bg_, "replay_from_start"));
    EXPECT_EQ(cleared.value_or(-1), 0);
    return {};
  }));
}

}  // namespace
}  // namespace zv::secretsync
