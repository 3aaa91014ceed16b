/*
 * Carries the needs_rotate marks of the sync state over to the local secrets store. The marks are
 * first split by comparing item heads with the marked epoch, then local entries are matched to
 * items through the MAC of their name, and the store is told which entries to mark or clear.
 * Resolved needs_rotate rows are deleted last, so a failure on the way leaves them for the next
 * run.
 */
#include "secrets/secretsync/exposure.h"

#include <vector>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/steps.h"
#include "secrets/secrets/store.h"
#include "secrets/syncstate/macs.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

namespace {

Result<ExposureSets> SplitNeedsRotate(const ctx::Context& ctx, Engine& e) {
  ExposureSets sets;
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto marks, tx.NeedsRotate(ctx));
    for (const auto& [item, since] : marks) {
      ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> head, tx.GetItem(ctx, item));
      // Without a head nothing can be judged, so the mark stays for a later run.
      if (!head) continue;
      // For a mark since epoch 5, a head at epoch 4 is exposed and one at 5 is resolved; a
      // tombstone is resolved at any epoch.
      if (head->Tombstone || head->KeyEpoch >= since) {
        sets.resolved.insert(item);
      } else {
        sets.exposed.insert(item);
      }
    }
    return {};
  });
  if (err) return err;
  return sets;
}

}  // namespace

Error ReconcileExposure(const ctx::Context& ctx, Engine& e) {
  if (e.store == nullptr) return {};
  ZV_ASSIGN_OR_RETURN(ExposureSets sets, SplitNeedsRotate(ctx, e));
  if (sets.exposed.empty() && sets.resolved.empty()) return {};

  ZV_ASSIGN_OR_RETURN(secrets::IndexSnapshot snap, e.store->Snapshot(ctx));
  std::map<std::string, syncstate::LocalMapRow> rows;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto all, tx.LocalMap(ctx));
    for (auto& r : all) rows.emplace(r.NameMAC, std::move(r));
    return {};
  }));

  std::map<std::string, int64_t> marks;
  std::vector<std::string> clears;
  for (const secrets::IndexSnapshotEntry& entry : snap.Entries) {
    ZV_ASSIGN_OR_RETURN(std::string mac,
                        syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel, {entry.Ref}));
    auto row = rows.find(mac);
    // Unmapped entries and those kept local-only have no synced value to judge.
    if (row == rows.end() || !row->second.LocalOnlyReason.empty()) continue;
    const std::string& item = row->second.ItemID;
    // The local value is still the one synced: an edit since would have
    // moved the entry past the mapping.
    if (sets.exposed.count(item) > 0 && row->second.EntrySeq >= entry.Seq) {
      // With EntrySeq 7, an entry at Seq 7 is marked and one edited to 8 is not.
      marks[entry.Ref] = entry.ExpectEntrySeq();
    } else if (sets.resolved.count(item) > 0 && entry.Exposed()) {
      clears.push_back(entry.Ref);
    }
  }
  // The store goes first: if this fails, the needs_rotate rows survive and the work is repeated.
  if (!marks.empty() || !clears.empty()) {
    auto marked = e.store->MarkExposure(ctx, marks, clears, e.now());
    if (!marked.ok()) return marked.error();
  }
  if (sets.resolved.empty()) return {};
  // Rows of exposed items stay, as they are what later shows the item resolved.
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    for (const std::string& item : sets.resolved) ZV_TRY_STATUS(tx.ClearNeedsRotate(ctx, item));
    return {};
  });
}

}  // namespace zv::secretsync
