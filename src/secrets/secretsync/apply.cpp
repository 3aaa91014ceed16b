/*
 * Carries planned changes into the local secrets store through a journal, so that an interrupted
 * batch can be finished later. ApplyPlans commits one pending row per plan, RunApplyBatch then
 * calls the store, and a second state transaction records the new mappings and drops the rows. A
 * row that survives, through an interruption or because the entry changed locally, goes to
 * ReplayApplyPending. The replay rebuilds the plan from the stored head, compares it with what the
 * store holds now, and either records the result, writes once more, or leaves the local value
 * alone. The order journal, store, mapping must hold, since the replay infers from it what may
 * already have happened.
 */
#include "secrets/secretsync/apply.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"

namespace zv::secretsync {

namespace {

// The operation as text in the journal row. The replay tests for "delete" alone, so a row with
// other text is handled as a write.
constexpr std::string_view kOpWrite = "write";
constexpr std::string_view kOpDelete = "delete";

// The mapping of a write that is in the store. Both MACs come from the plan, so a later comparison
// with the store's content tells whether the user has edited it since.
syncstate::LocalMapRow WrittenRow(const ApplyPlan& plan, int64_t entry_seq) {
  syncstate::LocalMapRow row;
  row.NameMAC = plan.nameMAC;
  row.ItemID = plan.itemID;
  row.EntrySeq = entry_seq;
  row.ValueMAC = plan.valueMAC;
  row.MetaMAC = plan.metaMAC;
  row.SyncedRevision = plan.revision;
  return row;
}

}  // namespace

secrets::SyncedOp SyncedOpOf(const ApplyPlan& plan) {
  secrets::SyncedOp op;
  op.Ref = plan.ref;
  op.Delete = plan.isDelete;
  // Zero means the entry must be new; PutCreateMarker's caller and the replay both read zero as a
  // create.
  op.ExpectEntrySeq = plan.expect;
  if (plan.isDelete) return op;
  op.Value = plan.local.Value;
  const secrets::Metadata& md = plan.local.Meta;
  op.Meta.CreatedAt = md.CreatedAt;
  op.Meta.RotatedAt = md.RotatedAt;
  op.Meta.RotateTTLDays = md.RotateTTLDays;
  op.Meta.Creator = md.Creator;
  op.Meta.Profile = md.Profile.Clone();
  return op;
}

// Claims the name for the item before the store is called. The zero value MAC marks a claim
// without a landed value, and the snapshot sequence lets the replay tell a deletion made after the
// claim from an older one.
Error PutCreateMarker(const ctx::Context& ctx, syncstate::Tx& tx, int64_t snapshot_seq,
                      const ApplyPlan& plan) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row,
                      tx.LocalMapByName(ctx, plan.nameMAC));
  if (row && row->ItemID == plan.itemID) {
    // The item already holds this name: its MACs stay and its sequence can only rise, with
    // negative numbers lifted to 0.
    row->EntrySeq = std::max<int64_t>({row->EntrySeq, snapshot_seq, 0});
    return tx.PutLocalMap(ctx, *row);
  }
  // Another item's live mapping of the name is never replaced by a claim.
  if (row && row->ValueMAC != kZeroMAC) return {};
  syncstate::LocalMapRow marker;
  marker.NameMAC = plan.nameMAC;
  marker.ItemID = plan.itemID;
  marker.EntrySeq = std::max<int64_t>(snapshot_seq, 0);
  marker.ValueMAC = kZeroMAC;
  marker.MetaMAC = plan.metaMAC;
  return tx.PutLocalMap(ctx, marker);
}

// Keeps the mapping after a deletion but zeroes its value MAC, which also frees the name for
// another item's create marker. Sequence and revision never go down, so an older plan cannot move
// them back. A name without a mapping needs no record.
Error MarkAppliedDeletion(const ctx::Context& ctx, syncstate::Tx& tx, int64_t entry_seq,
                          const ApplyPlan& plan) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row,
                      tx.LocalMapByName(ctx, plan.nameMAC));
  if (!row) return {};
  row->EntrySeq = std::max<int64_t>({row->EntrySeq, entry_seq, 0});
  row->SyncedRevision = std::max(row->SyncedRevision, plan.revision);
  row->ValueMAC = kZeroMAC;
  row->LocalOnlyReason.clear();
  return tx.PutLocalMap(ctx, *row);
}

Error ApplyPlans(const ctx::Context& ctx, Engine& e, detection& det,
                 const std::vector<ApplyPlan>& applies, Report& report,
                 const std::vector<LinkPlan>& links) {
  if (applies.empty() && links.empty()) return {};
  // Links, journal rows and create markers commit together, before the store is touched; a store
  // write without its journal row would be unknown to the replay.
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    for (const LinkPlan& l : links) ZV_TRY_STATUS(tx.PutLocalMap(ctx, l.row));
    for (const ApplyPlan& p : applies) {
      syncstate::ApplyPendingRow row;
      row.ItemID = p.itemID;
      row.Revision = p.revision;
      row.Op = std::string(p.isDelete ? kOpDelete : kOpWrite);
      row.ExpectEntrySeq = p.expect;
      ZV_TRY_STATUS(tx.PutApplyPending(ctx, row));
      if (!p.isDelete && p.expect == 0) ZV_TRY_STATUS(PutCreateMarker(ctx, tx, det.snap->Seq, p));
    }
    return {};
  }));
  // A linked name's sequence is written with its link, not by the enqueue.
  for (const LinkPlan& l : links) det.seqOnly.erase(l.row.NameMAC);
  if (applies.empty()) return {};
  // Stopping here leaves journal rows whose store writes have not happened; the replay finds the
  // old content and writes again.
  ZV_TRY_STATUS(e.Crash("after_apply_pending"));
  ZV_ASSIGN_OR_RETURN(bool refused, RunApplyBatch(ctx, e, &det, applies, report));
  if (refused) return ReplayApplyPending(ctx, e, report);
  return {};
}

// Sends the plans as one batch and settles each result on its own. Returns true when at least one
// entry had changed locally; those rows stay in the journal for the caller to settle. The replay
// passes a null detection.
Result<bool> RunApplyBatch(const ctx::Context& ctx, Engine& e, detection* det,
                           const std::vector<ApplyPlan>& plans, Report& report) {
  std::vector<secrets::SyncedOp> ops;
  ops.reserve(plans.size());
  for (const ApplyPlan& p : plans) ops.push_back(SyncedOpOf(p));
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::SyncedOpResult> results,
                      e.store->ApplySyncedBatch(ctx, ops));
  // Results are paired with plans by index, so a different count could credit one item with
  // another's outcome. Returning here leaves the whole journal in place.
  if (results.size() != plans.size()) {
    return Errorf("secretsync: the secrets store answered {} results for {} writes",
                  results.size(), plans.size());
  }
  ZV_TRY_STATUS(e.Crash("after_store_apply"));

  bool refused = false;
  std::vector<Attention> attention;
  std::vector<std::string> landed;  // name MACs
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // Cleared on entry so that a repeated run of the callback does not count a plan twice.
    refused = false;
    attention.clear();
    landed.clear();
    for (size_t i = 0; i < plans.size(); ++i) {
      const ApplyPlan& p = plans[i];
      const secrets::SyncedOpResult& res = results[i];
      if (res.Err) {
        if (errors::Is(res.Err, secrets::ErrRefChangedLocally())) {
          refused = true;  // the replay decides; the journal row stays
          continue;
        }
        // A refusal for another reason is reported and its row dropped, so the replay does not try
        // it again.
        attention.push_back({"unapplied", "store_refused", p.itemID, ""});
        ZV_TRY_STATUS(tx.DeleteApplyPending(ctx, p.itemID));
        continue;
      }
      if (p.isDelete) {
        ZV_TRY_STATUS(MarkAppliedDeletion(ctx, tx, res.EntrySeq, p));
      } else {
        ZV_TRY_STATUS(tx.PutLocalMap(ctx, WrittenRow(p, res.EntrySeq)));
      }
      landed.push_back(p.nameMAC);
      ZV_TRY_STATUS(tx.DeleteApplyPending(ctx, p.itemID));
    }
    return {};
  }));
  // The report changes after the transaction has succeeded, so it does not count mappings that
  // were not saved.
  report.Attention.insert(report.Attention.end(), attention.begin(), attention.end());
  report.Applied += static_cast<int64_t>(landed.size());
  if (det != nullptr) {
    // A landed name had its sequence written with its mapping above, so it needs no separate
    // sequence update.
    for (const std::string& mac : landed) det->seqOnly.erase(mac);
  }
  return refused;
}

namespace {

// One journal row during a replay.
struct target {
  syncstate::ApplyPendingRow row;
  // Found by item ID, not by name: empty when the item owns no mapping, for example because
  // another item's live mapping kept it from placing a create marker.
  std::optional<syncstate::LocalMapRow> mapping;
  std::optional<syncstate::ItemRow> item;
  std::optional<syncstate::ProfileOriginsRow> origins;
};

// The store as the replay judges it: entries and the newest deletion by
// name MAC.
struct StoreNow {
  // Owns the entries that byName points into, so it must live as long as the map is used.
  std::shared_ptr<const secrets::IndexSnapshot> snap;  // NOLINT(readability-identifier-naming)
  std::map<std::string, const secrets::IndexSnapshotEntry*> byName;
  std::map<std::string, int64_t> deletedSeq;
};

// Indexes one snapshot by name MAC, because mappings carry MACs and not names. A reference deleted
// several times keeps its highest sequence.
Result<StoreNow> ReadStoreNow(const ctx::Context& ctx, Engine& e) {
  StoreNow now;
  auto snap = e.store->SharedSnapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());
  now.snap = std::move(snap).value();
  for (const secrets::IndexSnapshotEntry& entry : now.snap->Entries) {
    ZV_ASSIGN_OR_RETURN(std::string mac, NameMacOf(e, entry.Ref));
    now.byName[mac] = &entry;
  }
  for (const secrets::DeletedRef& d : now.snap->Deleted) {
    ZV_ASSIGN_OR_RETURN(std::string mac, NameMacOf(e, d.Ref));
    int64_t& seq = now.deletedSeq[mac];
    seq = std::max(seq, d.Seq);
  }
  return now;
}

// The plan a journal row stands for, rebuilt from the stored head; none
// when the row is to be cleared without a store call.
Result<std::optional<ApplyPlan>> RebuildPlan(const Engine& e, const keystore::VaultKeys& vks,
                                             const StoreNow& now, const target& t) {
  const std::optional<ApplyPlan> none;
  // The journal row is outdated once the item has moved on: a row for revision 7 is cleared when
  // the stored item is at 8. A missing or quarantined item is cleared too.
  if (!t.item || t.item->Revision != t.row.Revision || !t.item->Quarantine.empty()) return none;
  ApplyPlan p;
  p.itemID = t.row.ItemID;
  p.revision = t.row.Revision;
  p.expect = t.row.ExpectEntrySeq;
  p.isDelete = t.row.Op == kOpDelete;
  if (p.isDelete) {
    if (!t.mapping) return none;
    p.nameMAC = t.mapping->NameMAC;
    // A deletion has no payload to take the name from, so the reference comes from the index. If
    // the entry is gone it stays empty, and JudgePlan then takes the deletion as done.
    if (auto entry = now.byName.find(p.nameMAC); entry != now.byName.end()) {
      p.ref = entry->second->Ref;
    }
    return std::optional<ApplyPlan>(std::move(p));
  }
  // A stored record that does not parse fails the whole replay and keeps the rows; a head that
  // cannot be opened or read merely clears its own row.
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord head, ParseStoredRecord(t.item->HeadRecordJSON));
  auto opened = OpenRecord(vks, head);
  if (!opened.ok()) return none;
  auto secret = LocalFromPayload(*opened);
  if (!secret.ok()) return none;
  p.ref = secret->Meta.Ref;
  ZV_ASSIGN_OR_RETURN(p.nameMAC, NameMacOf(e, p.ref));
  const secrets::Metadata* current = nullptr;
  if (auto entry = now.byName.find(p.nameMAC); entry != now.byName.end()) current = entry->second;
  // Profile and creation time are settled before the MACs are computed, because JudgePlan compares
  // these MACs with the store's content to see whether the write already landed.
  p.local = WithHeadProfile(current, std::move(secret).value(),
                            HeadLocalProfile(*opened, t.origins, t.item->Revision));
  KeepCreationTime(e, p.local, current);
  ZV_ASSIGN_OR_RETURN(MacPair macs, PayloadMaCs(e, p.local));
  p.valueMAC = std::move(macs.value);
  p.metaMAC = std::move(macs.meta);
  return std::optional<ApplyPlan>(std::move(p));
}

// What the replay does with one rebuilt plan.
struct ReplayOutcome {
  std::optional<syncstate::LocalMapRow> link;
  // Written again with this expectation.
  std::optional<ApplyPlan> again;  // NOLINT(readability-identifier-naming)
};

// Decides from content, not from the journaled expectation. A link means the store already
// reflects the plan, again means the write is repeated, and neither means the user's change stands
// and the row is just cleared.
Result<ReplayOutcome> JudgePlan(const Engine& e, const StoreNow& now,
                                const std::map<std::string, std::string>& values,
                                const target& t, ApplyPlan p) {
  ReplayOutcome out;
  const secrets::IndexSnapshotEntry* entry = nullptr;
  if (auto it = now.byName.find(p.nameMAC); it != now.byName.end()) entry = it->second;
  auto value = p.ref.empty() ? values.end() : values.find(p.ref);
  const bool present = entry != nullptr && value != values.end();
  std::optional<MacPair> current;
  if (present) {
    ZV_ASSIGN_OR_RETURN(current, PayloadMaCs(e, LocalSecret{value->second, *entry}));
  }
  // True when the store still holds what the mapping last recorded, so overwriting or deleting it
  // loses no local edit.
  const bool unchanged = t.mapping && present &&
                         *current == MacPair{t.mapping->ValueMAC, t.mapping->MetaMAC};
  if (p.isDelete) {
    if (!present) {
      // The mapping exists here, since RebuildPlan gives no plan for a deletion without one.
      syncstate::LocalMapRow row = *t.mapping;
      row.EntrySeq = std::max<int64_t>({row.EntrySeq, now.snap->Seq, 0});
      row.SyncedRevision = std::max(row.SyncedRevision, t.row.Revision);
      row.ValueMAC = kZeroMAC;
      row.LocalOnlyReason.clear();
      out.link = std::move(row);
    } else if (unchanged) {
      // The expectation is taken afresh from the current entry, as the journaled one may be out of
      // date.
      p.expect = entry->ExpectEntrySeq();
      out.again = std::move(p);
    }
    return out;
  }
  // The write reached the store but its mapping was not saved; recording it now is enough.
  if (present && *current == MacPair{p.valueMAC, p.metaMAC}) {
    out.link = WrittenRow(p, entry->Seq);
    return out;
  }
  const bool isCreate = t.row.ExpectEntrySeq == 0;
  if (!present && isCreate && t.mapping && t.mapping->NameMAC == p.nameMAC) {
    // A create that landed and whose entry the user deleted since: the
    // mapping records the head, and detection sees the deletion.
    auto deleted = now.deletedSeq.find(p.nameMAC);
    // With a marker at sequence 40, a deletion at 45 came after the claim, so the secret is not
    // created again. A deletion at 38 is older than the claim, and the create goes ahead below.
    if (deleted != now.deletedSeq.end() && deleted->second > t.mapping->EntrySeq) {
      out.link = WrittenRow(p, t.mapping->EntrySeq);
      return out;
    }
  }
  // An existing entry, or a mapped one that has since vanished, is written again only if its
  // content is unchanged; a vanished entry therefore stays deleted.
  if (present || (t.mapping && !isCreate)) {
    if (unchanged) {
      p.expect = entry->ExpectEntrySeq();
      out.again = std::move(p);
    }
    return out;
  }
  // Nothing holds the name, so the write is repeated as a create.
  p.expect = 0;
  out.again = std::move(p);
  return out;
}

}  // namespace

// Settles the rows left in the journal, with at most one further store batch. Calling it with an
// empty journal returns before any key is loaded.
Error ReplayApplyPending(const ctx::Context& ctx, Engine& e, Report& report) {
  std::vector<syncstate::ApplyPendingRow> rows;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(rows, tx.ApplyPending(ctx));
    return {};
  }));
  if (rows.empty()) return {};
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys vks, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));
  ZV_ASSIGN_OR_RETURN(StoreNow now, ReadStoreNow(ctx, e));

  std::vector<target> targets;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    targets.clear();
    for (const syncstate::ApplyPendingRow& row : rows) {
      target t;
      t.row = row;
      ZV_ASSIGN_OR_RETURN(t.item, tx.GetItem(ctx, row.ItemID));
      ZV_ASSIGN_OR_RETURN(t.mapping, tx.LocalMapByItem(ctx, row.ItemID));
      ZV_ASSIGN_OR_RETURN(t.origins, LoadProfileOrigins(ctx, tx, row.ItemID));
      targets.push_back(std::move(t));
    }
    return {};
  }));

  std::vector<std::string> cleared;  // item ids
  // Points into targets, which must not grow or move from here on.
  std::vector<std::pair<const target*, ApplyPlan>> rebuilt;
  std::vector<std::string> names;
  for (const target& t : targets) {
    ZV_ASSIGN_OR_RETURN(std::optional<ApplyPlan> p, RebuildPlan(e, vks, now, t));
    if (!p) {
      cleared.push_back(t.row.ItemID);
      continue;
    }
    if (!p->ref.empty()) names.push_back(p->ref);
    rebuilt.emplace_back(&t, std::move(*p));
  }
  std::map<std::string, std::string> values;
  if (!names.empty()) {
    auto read = e.store->ReadValues(ctx, names);
    if (!read.ok()) return Errorf("secretsync: read changed secrets: {}", read.error());
    values = std::move(read).value();
  }

  std::vector<syncstate::LocalMapRow> links;
  std::vector<ApplyPlan> again;
  for (auto& [t, p] : rebuilt) {
    ZV_ASSIGN_OR_RETURN(ReplayOutcome out, JudgePlan(e, now, values, *t, std::move(p)));
    if (out.again) {
      again.push_back(std::move(*out.again));
      continue;
    }
    if (out.link) links.push_back(std::move(*out.link));
    cleared.push_back(t->row.ItemID);
  }
  // Rows to be written again are not cleared here, so an interruption before the next batch leaves
  // them for another replay.
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    for (const syncstate::LocalMapRow& row : links) ZV_TRY_STATUS(tx.PutLocalMap(ctx, row));
    for (const std::string& id : cleared) ZV_TRY_STATUS(tx.DeleteApplyPending(ctx, id));
    return {};
  }));
  if (again.empty()) return {};
  // A write refused again is left to the user's change: its row is cleared
  // below with the rest.
  ZV_TRY_STATUS(RunApplyBatch(ctx, e, nullptr, again, report).error());
  // Also removes rows the batch has already deleted. Clearing all of them keeps a repeated refusal
  // from looping.
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    for (const ApplyPlan& p : again) ZV_TRY_STATUS(tx.DeleteApplyPending(ctx, p.itemID));
    return {};
  });
}

}  // namespace zv::secretsync
