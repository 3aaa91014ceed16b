// Conflict settlement: the user picks what an item keeps on every device,
// this device's value ("local"), the vault's head ("remote") or one open
// branch ("branch:<id>"). A settlement is a whole sync cycle; after its pull
// and reconciliation the engine builds the records that carry the choice,
// based on the current head and naming every open conflict of the item, so
// one settlement closes them all once the cycle's second pull replays it.
//
// A deleted item whose branches are live needs two records: a live one that
// resolves the conflicts, then the deletion on top of it, because a record
// cannot both delete an item and resolve branches of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/detect.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"

namespace zv::secretsync {

// One open conflict branch of an item, opened (a tombstone is not).
struct SettleBranch {
  syncstate::ConflictRow row;
  zvv1::SignedRecord rec;
  zvv1::ItemPayload payload;
};

// What the chosen content comes to.
struct SettleOutcome {
  bool deleted = false;
  zvv1::ItemPayload payload;  // empty for a deletion
};

// "local", "remote" or "branch:" and a valid conflict id; refused as an
// invalid option otherwise.
Status ValidateKeep(std::string_view keep);

// The common body of Settle and SettleItem: one cycle under the lock that
// carries the request.
// Formerly `settle`.
Error RunSettle(const ctx::Context& ctx, Engine& e, const SettleRequest& req,
                const SyncOptions& opts, Report& report);

Error PrepareSettleItem(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                        SettleRequest req);
Result<std::vector<SettleBranch>> OpenBranches(const ctx::Context& ctx, Engine& e,
                                               const PullState& ps, const std::string& item_id);
// The one deleted item, unmapped here, that has a live branch named ref.
Result<std::pair<std::vector<SettleBranch>, syncstate::ItemRow>> FindDeletedByBranchName(
    const ctx::Context& ctx, Engine& e, const detection& det, const PullState& ps,
    const std::string& ref);
Result<SettleRecords> SettleBranches(const ctx::Context& ctx, Engine& e, const detection& det,
                                     const PullState& ps, const std::vector<SettleBranch>& branches,
                                     const SettleRequest& req, const syncstate::ItemRow& item);
Result<SettleOutcome> SettleChoice(const ctx::Context& ctx, Engine& e, const detection& det,
                                   const PullState& ps, const std::vector<SettleBranch>& branches,
                                   int64_t now_ms, const SettleRequest& req,
                                   const syncstate::ItemRow& item);

// The opened payload of the item's stored head; none for an unknown,
// deleted, quarantined or non-secret item, or a head that does not open.
std::optional<zvv1::ItemPayload> HeadPayload(const detection& det, const PullState& ps,
                                             const std::string& item_id);

}  // namespace zv::secretsync
