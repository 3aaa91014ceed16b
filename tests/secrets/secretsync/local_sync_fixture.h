// What the tests of the local half of a cycle share: a home enabled on a
// seeded stand-in vault, its secrets store, and short ways to change the
// vault (another device writes or deletes an item) and the store, and to
// read back local_map and the apply journal.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secrets/store.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/sign.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync::localfix {

class LocalSync : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
  }
  void TearDown() override {
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }

  Error Cycle(Report* out = nullptr, SyncOptions opts = {}) {
    Report r;
    Error err = e_->SyncOnce(bg_, opts, r);
    if (out != nullptr) *out = r;
    return err;
  }

  // A new item written by the other owner device; returns its id.
  std::string RemoteCreate(const std::string& name, const std::string& value) {
    const std::string id = testing::StandinID(3000 + next_++);
    RemoteWrite(id, name, value);
    return id;
  }
  // A new item of a chosen id.
  void RemoteCreateAs(const std::string& id, const std::string& name, const std::string& value,
                      bool by_self) {
    RemoteWrite(id, name, value, by_self);
  }
  // The next revision of an item, written by the other device.
  void RemoteWrite(const std::string& id, const std::string& name, const std::string& value,
                   bool by_self = false) {
    const int64_t base = v_->revisions[id];
    v_->vault->Append("applied", v_->Record(by_self ? v_->self : v_->peer, id, base, name, value),
                      base + 1, std::nullopt);
    v_->revisions[id] = base + 1;
  }
  // A conflict branch of an item on base, by the other device.
  std::string RemoteBranch(const std::string& id, int64_t base, const std::string& name,
                           const std::string& value) {
    const std::string conflict = testing::StandinID(8000 + next_++);
    v_->vault->Append("conflict", v_->Record(v_->peer, id, base, name, value), std::nullopt,
                      conflict);
    return conflict;
  }
  // A new item whose first record carries payload, by the other device.
  std::string RemoteCreatePayload(const zvv1::ItemPayload& payload) {
    const std::string id = testing::StandinID(3000 + next_++);
    zvv1::SignedRecord r;
    r.VaultID = v_->vaultID;
    r.ItemID = id;
    r.KeyEpoch = 1;
    r.Author = v_->peer.Record.DeviceID;
    r.TS = 1'800'000'000'000;
    auto env = zvv1::SealItem(v_->vaultKey, r.Context(), payload);
    EXPECT_TRUE(env.ok()) << env.error().Message();
    if (env.ok()) r.Env = *env;
    auto s = zvv1::SignRecord(v_->peer.SignSeed, r);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    v_->vault->Append("applied", s.ok() ? *s : r, 1, std::nullopt);
    v_->revisions[id] = 1;
    return id;
  }
  // A deletion of the item on base by the other device.
  zvv1::SignedRecord TombstoneRecord(const std::string& id, int64_t base, int64_t ts = 0) {
    zvv1::SignedRecord r;
    r.VaultID = v_->vaultID;
    r.ItemID = id;
    r.BaseRevision = base;
    r.KeyEpoch = 1;
    r.Tombstone = true;
    r.Author = v_->peer.Record.DeviceID;
    r.TS = ts > 0 ? ts : 1'800'000'000'000 + base;
    zvv1::ItemPayload p;
    p.Deleted = true;
    auto env = zvv1::SealItem(v_->vaultKey, r.Context(), p);
    EXPECT_TRUE(env.ok()) << env.error().Message();
    if (env.ok()) r.Env = *env;
    auto s = zvv1::SignRecord(v_->peer.SignSeed, r);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : r;
  }
  // The other device deletes the item.
  void RemoteDelete(const std::string& id, int64_t ts = 0) {
    const int64_t base = v_->revisions[id];
    v_->vault->Append("applied", TombstoneRecord(id, base, ts), base + 1, std::nullopt);
    v_->revisions[id] = base + 1;
  }
  // A deleting conflict branch of the item on base.
  std::string RemoteDeleteBranch(const std::string& id, int64_t base) {
    const std::string conflict = testing::StandinID(8000 + next_++);
    v_->vault->Append("conflict", TombstoneRecord(id, base), std::nullopt, conflict);
    return conflict;
  }

  void Set(const std::string& ref, const std::string& value) {
    ASSERT_FALSE(v_->store->Set(bg_, ref, value, "cli")) << ref;
  }
  void Delete(const std::string& ref) { ASSERT_FALSE(v_->store->Delete(bg_, ref)) << ref; }
  // The stored value, or none.
  std::optional<std::string> Value(const std::string& ref) {
    auto got = v_->store->Get(bg_, ref);
    if (!got.ok()) return std::nullopt;
    return got->first;
  }
  int64_t EntrySeq(const std::string& ref) {
    auto snap = v_->store->Snapshot(bg_);
    EXPECT_TRUE(snap.ok());
    for (const auto& en : snap->Entries) {
      if (en.Ref == ref) return en.Seq;
    }
    return 0;
  }

  std::string NameMAC(const std::string& ref) { return NameMacOf(*e_, ref).value(); }
  std::optional<syncstate::LocalMapRow> Row(const std::string& ref) {
    std::optional<syncstate::LocalMapRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.LocalMapByName(bg_, NameMAC(ref)));
      return {};
    }));
    return out;
  }
  std::vector<syncstate::ApplyPendingRow> Journal() {
    std::vector<syncstate::ApplyPendingRow> out;
    EXPECT_FALSE(e_->state->View(bg_, [&](syncstate::Tx& tx) -> Error {
      ZV_ASSIGN_OR_RETURN(out, tx.ApplyPending(bg_));
      return {};
    }));
    return out;
  }
  detection Detect(bool allow_mass_delete = false) {
    SyncOptions o;
    o.AllowMassDelete = allow_mass_delete;
    auto det = detect(bg_, *e_, o);
    EXPECT_TRUE(det.ok()) << det.error().Message();
    return det.ok() ? std::move(det).value() : detection{};
  }

  // The first half of a cycle without its lock or push: journal replay,
  // detection, pull and reconciliation. The pull state is kept in ps_.
  Error Reconcile(detection& det, Report& r, bool allow_mass_delete = false,
                  bool final_pass = false) {
    ZV_ASSIGN_OR_RETURN(ServerLimits limits, CheckMeta(bg_, *e_));
    ZV_TRY_STATUS(ReplayApplyPending(bg_, *e_, r));
    SyncOptions o;
    o.AllowMassDelete = allow_mass_delete;
    ZV_ASSIGN_OR_RETURN(det, detect(bg_, *e_, o));
    det.final = final_pass;
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(bg_, *e_, r, limits));
    ps_ = std::make_unique<PullState>(std::move(ps));
    return ReconcileWithPull(bg_, *e_, det, *ps_, r);
  }

  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<testing::SeededVault> v_;
  std::unique_ptr<Engine> e_;
  int next_ = 0;
  std::unique_ptr<PullState> ps_;
};

}  // namespace zv::secretsync::localfix
