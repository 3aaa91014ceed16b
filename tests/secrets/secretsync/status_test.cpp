/*
 * Checks what sync reports about itself without running a cycle: the age of peer checkpoints, the
 * reason shown for an alarm, the store a configuration points to, and the status and overview read
 * from disk. The first tests call those functions directly with tables of cases. The fixture tests
 * first shape the state, through a real cycle or by writing rows, and close the engine or store
 * before reading it back by directory. Differences in store, sign-in or membership are expected as
 * fields in the result, while a directory without sync is an error for ReadSyncStatus and an empty
 * result for ReadOverview.
 */
#include "secrets/secretsync/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/itemstate.h"
#include "support/testenv.h"
#include "support/vault_standin.h"
#include "synced_items.h"

namespace zv::secretsync {
namespace {

using namespace std::chrono_literals;
using testing::SeededVault;
using testing::StandinID;
namespace ti = testitems;

// Takes milliseconds since the clock's epoch, so an expected time can be written as the same
// integer the state stores, such as 1'800'000'000'123 for last_push_at.
TimePoint At(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

TEST(PeerCheckpointAge, NewestUsableCheckpointDecides) {
  // About 115 days after the epoch, which leaves room to go back more than seven days without
  // reaching a zero or negative time.
  const TimePoint now = At(10'000'000'000);
  const auto minutes = [&](int m) { return now + std::chrono::minutes(m); };
  struct Case {
    const char* name;
    std::vector<PeerCheckpointStatus> peers;
    bool found;
    std::string newest;
    std::chrono::milliseconds age;
    bool stale;
    std::vector<std::string> ahead;
  };
  // Both limits are tried on each side. With peers six and five minutes ahead, a goes to
  // ClockAhead and b is used, its age held at 0 instead of minus five minutes. At seven days the
  // checkpoint is still fresh, and one second more makes it stale. Of b and c, both ten minutes
  // old, b stays because a later equal time does not replace it.
  const std::vector<Case> cases = {
      {"none", {}, false, "", 0ms, false, {}},
      {"six minutes ahead is set aside; exactly five is used",
       {{"a", minutes(6)}, {"b", minutes(5)}}, true, "b", 0ms, false, {"a"}},
      {"slightly ahead reads as age zero", {{"a", now + 30s}}, true, "a", 0ms, false, {}},
      {"exactly seven days is not stale", {{"a", now - 7 * 24h}}, true, "a", 7 * 24h, false, {}},
      {"seven days and a second is", {{"a", now - 7 * 24h - 1s}}, true, "a", 7 * 24h + 1s, true,
       {}},
      {"the newest of several; the first of equal times stays",
       {{"a", now - 1h}, {"b", now - 10min}, {"c", now - 10min}}, true, "b", 10min, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    st.PeerCheckpoints = c.peers;
    PeerAge age = st.PeerCheckpointAge(now);
    EXPECT_EQ(age.Found, c.found);
    EXPECT_EQ(age.Newest.Author, c.newest);
    EXPECT_EQ(age.Age, c.age);
    EXPECT_EQ(age.Stale, c.stale);
    EXPECT_EQ(age.ClockAhead, c.ahead);
  }
}

// Several stored codes are shown under another name, such as seal_key as seal_key_mismatch, so
// callers must not show the code itself. An empty code means no alarm and stays empty, while an
// unknown one becomes the general "alarm" so that it is still noticed.
TEST(AlarmReason, OneTableForEveryStoredCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"rollback", "rollback"},
      {"fork", "fork"},
      {"withheld", "withheld"},
      {"membership", "membership_violation"},
      {"invalid_signature", "bad_signature"},
      {"forbidden_author", "post_fence_record"},
      {"wrap_substituted", "wrap_substituted"},
      {"seal_key", "seal_key_mismatch"},
      {"malformed", "malformed"},
      {"something_new", "alarm"},
  };
  for (const auto& [code, reason] : cases) EXPECT_EQ(AlarmReason(code), reason) << code;
}

TEST(StoreTargetFor, BackendsAndDefaultPaths) {
  const std::string home = "/h";
  struct Case {
    const char* name;
    secrets::Config cfg;
    bool allow_memory;
    StoreTarget want;
  };
  // An index or vault path left out stays empty, which asks StoreTargetFor to fill in its default.
  auto cfg = [](std::string backend, std::string index = "", std::string vault = "") {
    secrets::Config c;
    c.Backend = std::move(backend);
    c.IndexPath = std::move(index);
    c.VaultPath = std::move(vault);
    return c;
  };
  // The default index is home plus /secrets/index.json. For the file backend the default vault
  // takes the index's directory and not its file name, so /x/idx.json gives /x/vault.age. A vault
  // path that is named is kept even when the index falls back to its default.
  const std::vector<Case> cases = {
      {"empty is the keychain", cfg(""), false,
       {"keychain", "/h/secrets/index.json", "", "keychain", ""}},
      {"file adds the vault beside the index", cfg("file", "/x/idx.json"), false,
       {"file", "/x/idx.json", "/x/vault.age", "file", ""}},
      {"a named vault path", cfg("file", "", "/v/my.age"), false,
       {"file", "/h/secrets/index.json", "/v/my.age", "file", ""}},
      {"memory when allowed with an index", cfg("memory", "/m/index.json"), true,
       {"memory", "/m/index.json", "", "memory", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = StoreTargetFor(home, c.allow_memory, c.cfg);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->Backend, c.want.Backend);
    EXPECT_EQ(t->IndexPath, c.want.IndexPath);
    EXPECT_EQ(t->VaultPath, c.want.VaultPath);
    EXPECT_EQ(t->KeystoreBackend, c.want.KeystoreBackend);
  }
  // Memory needs both the permission and an index path; each pair here lacks one of them, and both
  // get the same refusal.
  for (const auto& [c, allow] : std::vector<std::pair<secrets::Config, bool>>{
           {cfg("memory", "/m/index.json"), false}, {cfg("memory"), true}}) {
    auto t = StoreTargetFor(home, allow, c);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find("cannot be synced"), std::string::npos);
  }
  auto unknown = StoreTargetFor(home, false, cfg("tape"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(errors::Is(unknown.error(), secrets::ErrUnknownBackend()));
  EXPECT_EQ(unknown.error().Message(), "secrets: unknown backend: \"tape\"");
}

// Reads status from a seeded vault's sync directory. home_ is declared before v_ and so is
// destroyed after it, which keeps the directory in place while the vault is torn down.
class ReadStatus : public ::testing::Test {
 protected:
  void SetUp() override { v_ = std::make_unique<SeededVault>(home_.zolvane_home()); }
  // A null target means the store the vault was set up with; passing another imitates a
  // configuration changed since then.
  Result<Status> Read(bool peers, const StoreTarget* target = nullptr) {
    return ReadSyncStatus(bg_, v_->syncDir, peers, target ? *target : v_->target);
  }
  // Runs one cycle and closes the engine, so a following Read or Write opens the directory afresh.
  // A failed ASSERT leaves this helper but not the calling test, which carries on with its own
  // checks.
  void Cycle() {
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    Report r;
    ASSERT_FALSE((*e)->SyncOnce(bg_, {}, r));
    ASSERT_FALSE((*e)->Close());
  }
  // Applies fn in a single update on a store opened for it, closes the store even when the update
  // fails, and hands the update's error to the caller.
  Error Write(const syncstate::TxFunc& fn) {
    auto st = syncstate::Open(bg_, v_->syncDir);
    EXPECT_TRUE(st.ok());
    Error err = (*st)->Update(bg_, fn);
    EXPECT_FALSE((*st)->Close());
    return err;
  }

  ctx::Context bg_ = ctx::Context::Background();
  testing::ScopedHome home_;
  std::unique_ptr<SeededVault> v_;
};

TEST_F(ReadStatus, FieldsFromConfigAndState) {
  // The cycle comes first because the rows below never set a pull time; LastPullAt is non-zero
  // only through it.
  Cycle();
  const std::string a = StandinID(601), b = StandinID(602);
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) -> Error {
    for (const std::string& item : {b, a}) {
      auto rec = ti::Sealed(*v_, {item}, ti::Secret("S" + item.substr(0, 4)));
      if (auto r = tx.PutItem(bg_, ti::Head(rec, item == a ? 1 : 2)); !r.ok()) return r.error();
    }
    ZV_TRY_STATUS(tx.SetItemQuarantine(bg_, b, "decrypt_failed"));
    // Added with the higher id first, while the status is expected to list 903 before 905, so the
    // ids must come out sorted and not in the order they were stored. Both rows belong to one item
    // and must fold into one Conflicts entry.
    for (int id : {905, 903}) {
      auto rec = ti::Sealed(*v_, {a}, ti::Secret("Sa"));
      syncstate::ConflictRow c{StandinID(id), a, id, zvv1::CJSONString(zvv1::Value::Of(rec)).value(), 0};
      ZV_TRY_STATUS(tx.AddConflict(bg_, c));
    }
    ZV_TRY_STATUS(tx.PutApplyPending(bg_, {a, 1, "write", -1}));
    ZV_TRY_STATUS(tx.SetMetaString(bg_, "last_error", "offline"));
    ZV_TRY_STATUS(tx.SetMetaString(bg_, "alarm", "withheld"));
    ZV_TRY_STATUS(tx.SetMetaInt(bg_, "last_push_at", 1'800'000'000'123));
    syncstate::OutboxRow item{0, "item", a, "PUT", "/v1/vaults/" + v_->vaultID + "/items/" + a,
                              "{}", "item." + StandinID(1), zvv1::B64Encode(std::string(32, 'd')),
                              1, 0, ""};
    syncstate::OutboxRow audit{0, "audit", "", "POST", "/v1/vaults/" + v_->vaultID + "/audit",
                               "{}", "audit." + StandinID(2), "", 1, 0, ""};
    // The two rows differ in kind, and each kind has its own counter: the item row makes
    // PendingPushes 1, the audit row makes PendingAudit 1.
    for (const auto& row : {item, audit}) {
      if (auto id = tx.EnqueueOutbox(bg_, row); !id.ok()) return id.error();
    }
    return {};
  }));
  auto st = Read(false);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->Enabled);
  EXPECT_EQ(st->SetupState, "complete");
  EXPECT_EQ(st->VaultID, v_->vaultID);
  EXPECT_EQ(st->DeviceID, v_->self.Record.DeviceID);
  // Empty means the target passed in agrees with the one sync was enabled with.
  EXPECT_EQ(st->StoreTargetField, "");
  EXPECT_EQ(st->LastError, "offline");
  EXPECT_EQ(st->Alarm, "withheld");
  EXPECT_EQ(st->LastPushAt, At(1'800'000'000'123));
  EXPECT_NE(st->LastPullAt, TimePoint{});
  EXPECT_EQ(st->PendingPushes, 1);
  EXPECT_EQ(st->PendingAudit, 1);
  EXPECT_EQ(st->PendingApplies, 1);
  // A quarantined item still counts: b is in this total as well as in Quarantined.
  EXPECT_EQ(st->Items, 2);
  EXPECT_EQ(st->Quarantined, std::vector<std::string>{b});
  ASSERT_EQ(st->Conflicts.size(), 1u);
  EXPECT_EQ(st->Conflicts[0].ItemID, a);
  EXPECT_EQ(st->Conflicts[0].ConflictIDs,
            (std::vector<std::string>{StandinID(903), StandinID(905)}));
  EXPECT_FALSE(st->MembershipKnown);  // peers were not asked for
  EXPECT_TRUE(st->PeerCheckpoints.empty());
}

TEST_F(ReadStatus, PeerCheckpointsOfCurrentDevicesOnly) {
  const std::string empty = zvv1::ComputeStateDigest({}).value();
  // The checkpoints must be in the vault before the cycle, which brings them into the local state
  // that Read looks at. Their digest covers no items, since this test creates none.
  v_->vault->PutCheckpoint(v_->SignedCheckpoint(v_->peer, 0, empty));
  v_->vault->PutCheckpoint(v_->SignedCheckpoint(v_->reader, 0, empty));
  Cycle();
  auto st = Read(true);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->MembershipKnown);
  EXPECT_FALSE(st->DeviceRemoved);
  EXPECT_EQ(st->CurrentPeers, 2);
  ASSERT_EQ(st->PeerCheckpoints.size(), 2u);  // this device's own is never listed
  EXPECT_EQ(st->RemovedPeerCheckpoints, 0);
  EXPECT_EQ(st->PeerCheckpoints[0].SignedAt, At(1'800'000'000'000));

  // Only the local membership changes, with no further cycle. The reader's checkpoint moves from
  // the list to the removed count: current peers and listed checkpoints go from 2 to 1, and
  // RemovedPeerCheckpoints from 0 to 1.
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) {
    return tx.MarkDeviceRemoved(bg_, v_->reader.Record.DeviceID, 99, 0, "");
  }));
  st = Read(true);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->CurrentPeers, 1);
  ASSERT_EQ(st->PeerCheckpoints.size(), 1u);
  EXPECT_EQ(st->PeerCheckpoints[0].Author, v_->peer.Record.DeviceID);
  EXPECT_EQ(st->RemovedPeerCheckpoints, 1);

  // Once this device is itself removed, its view of the others no longer counts: membership is
  // reported as unknown and CurrentPeers is 0, although v_->peer was never marked removed.
  // DeviceRemoved tells this apart from a read that did not ask for peers.
  ASSERT_FALSE(Write([&](syncstate::Tx& tx) {
    return tx.MarkDeviceRemoved(bg_, v_->self.Record.DeviceID, 100, 0, "");
  }));
  st = Read(true);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->MembershipKnown);
  EXPECT_TRUE(st->DeviceRemoved);
  EXPECT_EQ(st->CurrentPeers, 0);
}

TEST_F(ReadStatus, ConfigurationOnlyAndRefusals) {
  auto st = Read(true);  // no sync.db written yet by any cycle
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Items, 0);

  // A single changed field is enough to be reported, and by its own name. The read still succeeds,
  // so a moved store can be shown next to the rest of the status.
  StoreTarget moved = v_->target;
  moved.IndexPath = "/elsewhere/index.json";
  st = Read(false, &moved);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->StoreTargetField, "index_path");

  auto none = ReadSyncStatus(bg_, home_.zolvane_home() + "/nowhere", false, v_->target);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNotEnabled()));
}

}  // namespace
}  // namespace zv::secretsync

namespace zv::secretsync {
namespace {

class Overviews : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(Overviews, WithoutSyncTheOverviewIsEmpty) {
  // Having no sync set up is an ordinary answer here, unlike ReadSyncStatus, which returns
  // ErrNotEnabled for a directory without it.
  auto o = ReadOverview(bg_, home_.zolvane_home(), [] { return Result<secrets::Config>(secrets::Config{}); });
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_FALSE(o->Configured);
  EXPECT_FALSE(o->DevicesVerified);
}

TEST_F(Overviews, SignInMissingIsReportedNotFailed) {
  // The result is a plain SignIn with no error beside it, so a missing session can be told only
  // from CanSync and Reason.
  SignIn s = ReadSignIn("https://registry.example.com");
  EXPECT_FALSE(s.CanSync);
  EXPECT_EQ(s.Method, "none");
  EXPECT_EQ(s.Reason, "not_logged_in");
}

TEST_F(Overviews, EmailSignInWithASessionCanSync) {
  auto store = auth::DefaultStore();
  ASSERT_TRUE(store.ok());
  auth::Session s;
  s.Token = "tok";
  s.RefreshToken = "refresh";
  s.SessionID = "sid-1";
  s.Email = "ada@example.com";
  s.AuthMethod = "email_otp";
  s.RegistryURL = "https://registry.example.com";
  // ReadSignIn takes no time argument, so the expiries are set from the real clock; fixed times
  // would lapse one day and turn this session into an expired one.
  s.CreatedAt = std::chrono::system_clock::now();
  s.AccessTokenExpiresAt = s.CreatedAt + std::chrono::hours(1);
  s.RefreshTokenExpiresAt = s.CreatedAt + std::chrono::hours(24);
  ASSERT_FALSE(store->SaveCLI(s));
  SignIn in = ReadSignIn("https://registry.example.com");
  EXPECT_TRUE(in.CanSync) << in.Reason;
  EXPECT_EQ(in.Method, "email_otp");
  EXPECT_FALSE(in.StepUp);
  EXPECT_EQ(in.APIKeyDevice, "");
  EXPECT_EQ(in.Reason, "");
}

TEST_F(Overviews, StatusDevicesAndAlarmReasonAfterACycle) {
  SeededVault v(home_.zolvane_home());
  {
    auto e = v.Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    Report r;
    ASSERT_FALSE((*e)->SyncOnce(bg_, {}, r));
    // Written after the cycle and before Close, so the reader finds the alarm in the finished
    // state.
    ASSERT_FALSE((*e)->state->Update(bg_, [&](syncstate::Tx& tx) {
      return tx.SetMetaString(bg_, "alarm", "invalid_signature");
    }));
    ASSERT_FALSE((*e)->Close());
  }
  // Repeats the backend and paths the vault was enabled with, which is why no differing field is
  // expected below.
  auto storeCfg = [&]() -> Result<secrets::Config> {
    secrets::Config c;
    c.Backend = "file";
    c.IndexPath = v.target.IndexPath;
    c.VaultPath = v.target.VaultPath;
    return c;
  };
  auto o = ReadOverview(bg_, home_.zolvane_home(), storeCfg);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(o->Configured);
  EXPECT_EQ(o->VaultOrigin, testing::kStandinVaultOrigin);
  EXPECT_EQ(o->Status.VaultID, v.vaultID);
  EXPECT_EQ(o->Status.StoreTargetField, "");
  EXPECT_EQ(o->Status.Alarm, "invalid_signature");
  // Status keeps the stored code, and the overview adds the translated reason beside it.
  EXPECT_EQ(o->AlarmReason, "bad_signature");
  EXPECT_TRUE(o->DevicesVerified);
  // This device and its two peers; unlike the checkpoint list, Devices includes the device itself.
  EXPECT_EQ(o->Devices.size(), 3u);
  // No session was saved in this home, yet the status above is complete: the overview does not
  // need a sign-in to read local state.
  EXPECT_EQ(o->SignIn.Reason, "not_logged_in");

  // Another store than the one sync was enabled with is named, not refused.
  auto moved = ReadOverview(bg_, home_.zolvane_home(), [&]() -> Result<secrets::Config> {
    secrets::Config c;
    c.Backend = "keychain";
    return c;
  });
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->Status.StoreTargetField, "backend");
}

}  // namespace
}  // namespace zv::secretsync
