/*
 * Settles a conflicted secret by keeping the local version, the remote one or a chosen branch. The
 * Engine methods check the request and start a locked cycle through RunSettle. PrepareSettle finds
 * the item by name or ID in the detection results and opens its conflict branches; SettleChoice
 * then picks the payload or deletion to keep. SettleBranches turns that into one or two new
 * records that resolve all the opened branches, and these are left in det.settle.
 */
#include "secrets/secretsync/settle.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/profilewire.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {

namespace {

constexpr std::string_view kBranchPrefix = "branch:";

Error InvalidOption(std::string_view detail) {
  return Errorf("{}: {}", ErrInvalidOptions(), detail);
}

}  // namespace

Status ValidateKeep(std::string_view keep) {
  if (keep == "local" || keep == "remote") return {};
  // ValidateID returns an error for a bad ID, hence the negation. SettleChoice relies on this
  // check: it takes any keep other than local and remote as a branch and cuts the prefix off
  // without looking.
  if (keep.substr(0, kBranchPrefix.size()) == kBranchPrefix &&
      !zvv1::ValidateID(keep.substr(kBranchPrefix.size()))) {
    return {};
  }
  return InvalidOption("keep must be local, remote or branch:<id>");
}

Error RunSettle(const ctx::Context& ctx, Engine& e, const SettleRequest& req,
                const SyncOptions& opts, Report& report) {
  // Cleared before anything can fail, so a refused request leaves no results of an earlier run
  // behind.
  report = Report{};
  ZV_TRY_STATUS(ValidateKeep(req.Keep));
  // Unlike an ordinary cycle, a stored alarm is not re-checked here.
  ZV_TRY_STATUS(StoredAlarm(ctx, *e.state));
  return RunLockedCycle(ctx, e, req, opts, report);
}

Error Engine::Settle(const ctx::Context& ctx, const std::string& ref, const std::string& keep,
                     const SyncOptions& opts, Report& report) {
  // Of the name and the item ID only one is filled in; PrepareSettle goes by the name when the ID
  // is empty.
  return RunSettle(ctx, *this, SettleRequest{ref, "", keep}, opts, report);
}

Error Engine::SettleItem(const ctx::Context& ctx, const std::string& item_id,
                         const std::string& keep, const SyncOptions& opts, Report& report) {
  // Needed here as well, because the ID check can return before RunSettle clears the report.
  report = Report{};
  if (zvv1::ValidateID(item_id)) return InvalidOption("item ID is not valid");
  return RunSettle(ctx, *this, SettleRequest{"", item_id, keep}, opts, report);
}

// None has many causes: the item is unknown, deleted, quarantined or not a secret, or its head
// record does not parse or decrypt. Callers that need the payload must treat them all alike.
std::optional<zvv1::ItemPayload> HeadPayload(const detection& det, const PullState& ps,
                                             const std::string& item_id) {
  auto item = det.items.find(item_id);
  if (item == det.items.end() || item->second.Tombstone || !item->second.Quarantine.empty() ||
      item->second.Kind != "secret") {
    return std::nullopt;
  }
  auto head = ParseStoredRecord(item->second.HeadRecordJSON);
  if (!head.ok()) return std::nullopt;
  auto opened = OpenRecord(ps.vks, *head);
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

// Opens all the branches or fails, since settling resolves them together. The rows are read inside
// the view and decrypted after it has ended. A branch that is a deletion keeps an empty payload,
// so check rec.Tombstone before using it.
Result<std::vector<SettleBranch>> OpenBranches(const ctx::Context& ctx, Engine& e,
                                               const PullState& ps, const std::string& item_id) {
  std::vector<syncstate::ConflictRow> rows;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(rows, tx.Conflicts(ctx, item_id, true));
    return {};
  }));
  std::vector<SettleBranch> out;
  for (syncstate::ConflictRow& row : rows) {
    SettleBranch b;
    ZV_ASSIGN_OR_RETURN(b.rec, ParseStoredRecord(row.RecordJSON));
    if (!b.rec.Tombstone) {
      auto opened = OpenRecord(ps.vks, b.rec);
      if (!opened.ok()) {
        // Any failure to decrypt is reported as a missing vault key, which FindDeletedByBranchName
        // looks for to pass over such an item.
        return Errorf("secretsync: a conflict branch does not decrypt: {}", ErrVaultKeyMissing());
      }
      b.payload = std::move(opened).value();
    }
    b.row = std::move(row);
    out.push_back(std::move(b));
  }
  return out;
}

// The name of a deleted item is found only in the payloads of its branches, so each deleted item
// without a local row has its branches opened and compared. No match gives ErrNotSynced.
Result<std::pair<std::vector<SettleBranch>, syncstate::ItemRow>> FindDeletedByBranchName(
    const ctx::Context& ctx, Engine& e, const detection& det, const PullState& ps,
    const std::string& ref) {
  std::optional<std::pair<std::vector<SettleBranch>, syncstate::ItemRow>> found;
  // det.items is ordered by item id, byte by byte.
  for (const auto& [id, item] : det.items) {
    if (!item.Tombstone || det.rowByItem.count(id) > 0) continue;
    auto branches = OpenBranches(ctx, e, ps, id);
    if (!branches.ok()) {
      // A deleted item whose branches this device cannot open is passed over.
      if (errors::Is(branches.error(), ErrVaultKeyMissing())) continue;
      return branches.error();
    }
    const bool named = std::any_of(branches->begin(), branches->end(), [&](const SettleBranch& b) {
      return !b.rec.Tombstone && b.payload.Name == ref;
    });
    if (!named) continue;
    // Two deleted items with the same name cannot be told apart by name, so neither is picked. The
    // request can still be made by item ID.
    if (found) return InvalidOption("several deleted secrets carry that name");
    found.emplace(std::move(branches).value(), item);
  }
  if (!found) return ErrNotSynced();
  return std::move(*found);
}

Result<SettleOutcome> SettleChoice(const ctx::Context& ctx, Engine& e, const detection& det,
                                   const PullState& ps, const std::vector<SettleBranch>& branches,
                                   int64_t now_ms, const SettleRequest& req,
                                   const syncstate::ItemRow& item) {
  const std::optional<zvv1::ItemPayload> head = HeadPayload(det, ps, item.ItemID);
  std::optional<syncstate::ProfileOriginsRow> origins;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(origins, LoadProfileOrigins(ctx, tx, item.ItemID));
    return {};
  }));
  std::optional<zvv1::Profile> base;
  // A deleted item has no base profile, so base stays empty for it.
  if (!item.Tombstone) base = BaseProfileFor(head ? &*head : nullptr, origins, item.Revision);

  SettleOutcome out;
  // Keeping remote means keeping the head as it stands: a deletion stays a deletion, and a live
  // head that could not be opened is an error, not a deletion.
  if (req.Keep == "remote") {
    if (item.Tombstone) {
      out.deleted = true;
    } else if (head) {
      out.payload = *head;
    } else {
      return ErrVaultKeyMissing();
    }
    return out;
  }
  if (req.Keep == "local") {
    // No local entry means the secret is deleted on this device, so keeping local keeps the
    // deletion. An empty Ref, which PrepareSettleItem sets when it has no name, counts the same
    // way.
    auto entry = req.Ref.empty() ? det.entries.end() : det.entries.find(req.Ref);
    if (entry == det.entries.end()) {
      out.deleted = true;
      return out;
    }
    ZV_ASSIGN_OR_RETURN(auto values, e.store->ReadValues(ctx, {req.Ref}));
    auto value = values.find(req.Ref);
    // The entry was detected but its value is no longer in the store, which also counts as a local
    // deletion.
    if (value == values.end()) {
      out.deleted = true;
      return out;
    }
    ProfileStamp stamp{e.cfg.DeviceID, now_ms, base};
    ZV_ASSIGN_OR_RETURN(out.payload, BuildPayload(head ? &*head : nullptr, stamp,
                                                  LocalSecret{value->second, *entry->second}));
    return out;
  }
  // For "branch:" followed by an ID, only the ID is compared, and only with this item's branches,
  // so a branch of another item gives ErrNoSuchBranch.
  const std::string id = req.Keep.substr(kBranchPrefix.size());
  auto chosen = std::find_if(branches.begin(), branches.end(),
                             [&](const SettleBranch& b) { return b.row.ConflictID == id; });
  if (chosen == branches.end()) return ErrNoSuchBranch();
  if (chosen->rec.Tombstone) {
    out.deleted = true;
  } else {
    out.payload = WithCarriedProfile(chosen->payload, base.value_or(zvv1::Profile{}));
  }
  return out;
}

Result<SettleRecords> SettleBranches(const ctx::Context& ctx, Engine& e, const detection& det,
                                     const PullState& ps, const std::vector<SettleBranch>& branches,
                                     const SettleRequest& req, const syncstate::ItemRow& item) {
  if (branches.empty()) return ErrNoConflict();
  // The new records are based on item.Revision, so an item with changes still waiting is refused
  // first.
  if (det.pendingItems.count(item.ItemID) > 0) return ErrUnsentChanges();
  std::vector<std::string> resolves;
  for (const SettleBranch& b : branches) resolves.push_back(b.row.ConflictID);
  // Sorting makes the resolved list the same whatever order the branches were read in.
  std::sort(resolves.begin(), resolves.end());

  const int64_t now = e.NowMs();
  ZV_ASSIGN_OR_RETURN(SettleOutcome outcome,
                      SettleChoice(ctx, e, det, ps, branches, now, req, item));
  SettleRecords out;
  out.itemID = item.ItemID;
  if (item.Tombstone && outcome.deleted) {
    // The branches are resolved by a live record carrying the latest live
    // branch, and the item deleted again on top of it.
    const SettleBranch* latest = nullptr;
    for (const SettleBranch& b : branches) {
      if (b.rec.Tombstone) continue;
      // The highest LogSeq wins. Branches that are deletions were skipped, as they have no payload
      // to carry.
      if (latest == nullptr || b.row.LogSeq > latest->row.LogSeq) latest = &b;
    }
    if (latest == nullptr) {
      return Errorf("{}: every branch of the deleted secret is a deletion", ErrNoSuchBranch());
    }
    NewRecord live;
    live.itemID = item.ItemID;
    live.base = item.Revision;
    live.payload = WithCarriedProfile(latest->payload, zvv1::Profile{});
    live.resolves = resolves;
    live.ts = now;
    NewRecord gone;
    gone.itemID = item.ItemID;
    // This builds on the record before it: with the item at revision 7, the live record is based
    // on 7 and becomes 8, so the deletion is based on 8. The two must therefore stay in this
    // order, and only the first carries the resolved IDs.
    gone.base = item.Revision + 1;
    gone.tombstone = true;
    out.records.push_back(std::move(live));
    out.records.push_back(std::move(gone));
    return out;
  }
  // In the other cases one record is enough: a live payload, or the deletion of an item that is
  // still live.
  NewRecord rec;
  rec.itemID = item.ItemID;
  rec.base = item.Revision;
  rec.tombstone = outcome.deleted;
  rec.payload = std::move(outcome.payload);
  rec.resolves = std::move(resolves);
  rec.ts = now;
  out.records.push_back(std::move(rec));
  return out;
}

Error PrepareSettleItem(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                        SettleRequest req) {
  auto item = det.items.find(req.ItemID);
  if (item == det.items.end()) return ErrNotSynced();
  if (auto row = det.rowByItem.find(req.ItemID); row != det.rowByItem.end()) {
    if (!row->second.LocalOnlyReason.empty()) return ErrNotSynced();
    auto ref = det.refByName.find(row->second.NameMAC);
    // Taken by value above so the name can be filled in from the local row. A row whose name is no
    // longer among the local entries gives an empty Ref, which keep local reads as deleted.
    req.Ref = ref == det.refByName.end() ? "" : ref->second;
  } else if (!item->second.Tombstone) {
    // A live item without a local row is refused, while a deleted one goes on with an empty Ref.
    return ErrNotSynced();
  }
  ZV_ASSIGN_OR_RETURN(std::vector<SettleBranch> branches, OpenBranches(ctx, e, ps, req.ItemID));
  ZV_ASSIGN_OR_RETURN(det.settle, SettleBranches(ctx, e, det, ps, branches, req, item->second));
  return {};
}

Error PrepareSettle(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                    const SettleRequest& req) {
  if (!req.ItemID.empty()) return PrepareSettleItem(ctx, e, det, ps, req);
  // The local rows are keyed by the name's MAC, not by the plain name, so it has to be computed
  // before the lookup.
  ZV_ASSIGN_OR_RETURN(std::string name_mac, NameMacOf(e, req.Ref));
  auto row = det.rows.find(name_mac);
  if (row == det.rows.end()) {
    // Deleted here, it may live on in a branch of the deleted item.
    ZV_ASSIGN_OR_RETURN(auto found, FindDeletedByBranchName(ctx, e, det, ps, req.Ref));
    ZV_ASSIGN_OR_RETURN(det.settle,
                        SettleBranches(ctx, e, det, ps, found.first, req, found.second));
    return {};
  }
  if (!row->second.LocalOnlyReason.empty()) return ErrNotSynced();
  auto item = det.items.find(row->second.ItemID);
  if (item == det.items.end()) return ErrNotSynced();
  ZV_ASSIGN_OR_RETURN(std::vector<SettleBranch> branches,
                      OpenBranches(ctx, e, ps, item->first));
  // req passes through unchanged, as its Ref already holds the name SettleChoice needs to find the
  // local entry.
  ZV_ASSIGN_OR_RETURN(det.settle, SettleBranches(ctx, e, det, ps, branches, req, item->second));
  return {};
}

}  // namespace zv::secretsync
