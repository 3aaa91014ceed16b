/*
 * Turns local changes into signed, encrypted records and queues them as ready-made PUT requests,
 * without sending anything itself. A change gets an item ID and a base revision, its payload is
 * sealed and signed, and the row goes into the outbox while the local map notes what was handled.
 * A map from item to next base runs through the whole pass, so that records queued for one item
 * can build on each other. Reading the queue, adding to it and recording how far detection got
 * happen in one store update.
 */
#include "secrets/secretsync/outbox.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/settle.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"

namespace zv::secretsync {

// The order matters: Context() is taken from the record once its other fields are set, and signing
// comes last so that it gets the sealed envelope too. A tombstone ignores in.payload and seals one
// with only Deleted set. A ts of 0 means now.
Result<zvv1::SignedRecord> sealRecord(const Engine& e, int64_t key_epoch,
                                      std::string_view vault_key, const NewRecord& in) {
  zvv1::SignedRecord r;
  r.VaultID = e.cfg.VaultID;
  r.ItemID = in.itemID;
  r.BaseRevision = in.base;
  r.KeyEpoch = key_epoch;
  r.Tombstone = in.tombstone;
  r.Author = e.cfg.DeviceID;
  r.TS = in.ts != 0 ? in.ts : e.NowMs();
  r.Resolves = in.resolves;
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  ZV_ASSIGN_OR_RETURN(r.Env, zvv1::SealItem(vault_key, r.Context(),
                                            in.tombstone ? deleted : in.payload));
  return zvv1::SignRecord(e.dev.SignSeed, r);
}

Result<syncstate::OutboxRow> OutboxRowFor(const Engine& e, const zvv1::SignedRecord& rec) {
  syncstate::OutboxRow row;
  row.Kind = "item";
  row.ItemID = rec.ItemID;
  row.Method = "PUT";
  row.Path = "/v1/vaults/" + e.cfg.VaultID + "/items/" + rec.ItemID;
  ZV_ASSIGN_OR_RETURN(row.Body, zvv1::CJSONString(zvv1::Value::Of(rec)));
  // The random part makes each new row a request of its own. EnqueueChange swaps the prefix for a
  // tombstone that is not a retirement.
  row.IdempotencyKey = std::string(kItemKeyPrefix) + "." + zvv1::RandomID();
  ZV_ASSIGN_OR_RETURN(row.RecordDigest, zvv1::RecordDigest(rec));
  row.CreatedAtMS = e.NowMs();
  return row;
}

Result<bool> RecordFits(const zvv1::SignedRecord& rec, const syncstate::OutboxRow& row,
                        const ServerLimits& limits) {
  ZV_ASSIGN_OR_RETURN(std::string env, zvv1::CJSONString(rec.Env.JSONValue()));
  if (static_cast<int64_t>(env.size()) > limits.envelope_max_bytes) return false;
  // Where the vault offers lookups, space for the name tag is set aside now, because the tag is
  // added after the row is stored. With a request limit of 10000, a larger outbox cap and a tag
  // room of 200, a body of 9800 bytes fits and one of 9801 does not.
  int64_t room = std::min(limits.request_body_max_bytes, kOutboxBodyCap);
  if (limits.lookup_tags_max > 0) room -= kNameTagRoom;
  return static_cast<int64_t>(row.Body.size()) <= room;
}

// A key "abc.123" becomes "abc." plus a new random ID. A key with no dot, or with nothing before
// it, gets the item prefix. The prefix must survive because IsDeletionKey knows a deletion by it
// alone.
std::string RenewIdempotencyKey(std::string_view key) {
  const size_t dot = key.find('.');
  std::string_view prefix = dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
  if (prefix.empty()) prefix = kItemKeyPrefix;
  return std::string(prefix) + "." + zvv1::RandomID();
}

// The dot must follow directly, so a longer prefix that starts with the same letters does not
// count. The size test comes first and keeps the index in range.
bool IsDeletionKey(std::string_view key) {
  return key.size() > kDeleteKeyPrefix.size() && key.substr(0, kDeleteKeyPrefix.size()) == kDeleteKeyPrefix &&
         key[kDeleteKeyPrefix.size()] == '.';
}

// The body comes from local storage, so a failure to parse it is reported as damaged state and the
// parser's own error is dropped.
Result<zvv1::SignedRecord> ParseOutboxRecord(std::string_view body) {
  auto v = zvv1::CJSONParse(body);
  if (!v.ok()) return ErrCorruptState();
  auto rec = zvv1::ParseRecord(*v);
  if (!rec.ok()) return ErrCorruptState();
  return std::move(rec).value();
}

Result<std::map<std::string, int64_t>> PendingNextBase(
    const std::vector<syncstate::OutboxRow>& rows) {
  std::map<std::string, int64_t> next;
  for (const syncstate::OutboxRow& row : rows) {
    if (row.Kind != "item") continue;
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseOutboxRecord(row.Body));
    // A record on base 4 will become revision 5, so the next one builds on 5. A later row
    // overwrites an earlier one, so the rows of an item must come oldest first.
    next[row.ItemID] = rec.BaseRevision + 1;
  }
  return next;
}

// ---- the enqueue step ----

namespace {

// The pointer refers into the optional, which must therefore outlive its use.
const zvv1::ItemPayload* OrNull(const std::optional<zvv1::ItemPayload>& p) {
  return p ? &*p : nullptr;
}

}  // namespace

// Looks for the base among the heads first, then in the queue. A base of 0 or one found in neither
// gives none, while a tombstone gives an empty Profile: the base is known, but nothing is left in
// it.
Result<std::optional<zvv1::Profile>> RecordBaseProfile(const ctx::Context& ctx, syncstate::Tx& tx,
                                                       const detection& det, const PullState& ps,
                                                       const std::string& item_id, int64_t base) {
  using none = std::optional<zvv1::Profile>;
  if (base == 0) return none();
  if (auto it = det.items.find(item_id); it != det.items.end() && it->second.Revision == base) {
    if (it->second.Tombstone) return none(zvv1::Profile{});
    const std::optional<zvv1::ItemPayload> head = HeadPayload(det, ps, item_id);
    ZV_ASSIGN_OR_RETURN(auto origins, LoadProfileOrigins(ctx, tx, item_id));
    return BaseProfileFor(OrNull(head), origins, base);
  }
  // The base is a record still queued: its whole profile is the base.
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (row->Kind != "item" || row->ItemID != item_id) continue;
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseOutboxRecord(row->Body));
    // For base 5 the matching record has BaseRevision 4; other queued records of the item are
    // passed over.
    if (rec.BaseRevision + 1 != base) continue;
    if (rec.Tombstone) return none(zvv1::Profile{});
    auto p = OpenRecord(ps.vks, rec);
    // A queued record that cannot be opened counts as an unknown base and does not fail the
    // change.
    if (!p.ok()) return none();
    return BaseProfileFor(&*p, std::nullopt, base);
  }
  return none();
}

// Marks the change as seen without queuing a record, since the settlement's own records cover this
// item. A tombstone brings no new value, so the stored MACs stay. The synced revision is left
// alone.
Error ConsumeSettledChange(const ctx::Context& ctx, syncstate::Tx& tx, const LocalChange& c) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> stored,
                      tx.LocalMapByName(ctx, c.nameMAC));
  if (!stored) return {};
  stored->EntrySeq = std::max<int64_t>(c.entrySeq, 0);
  if (!c.tombstone) {
    stored->ValueMAC = c.valueMAC;
    stored->MetaMAC = c.metaMAC;
  }
  return tx.PutLocalMap(ctx, *stored);
}

// The item ID is kept although nothing is sent. With a synced revision of 0, EnqueueChange treats
// a later change of the row as fresh but, unless it is a marker row, uses the same ID again.
Error MarkLocalOnly(const ctx::Context& ctx, syncstate::Tx& tx, const LocalChange& c,
                    const std::string& item_id, int64_t synced_revision, std::string_view reason) {
  return tx.PutLocalMap(ctx, {c.nameMAC, item_id, std::max<int64_t>(c.entrySeq, 0), c.valueMAC,
                              c.metaMAC, synced_revision, std::string(reason)});
}

Error EnqueueChange(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, const detection& det,
                    const PullState& ps, const LocalChange& c, int64_t key_epoch,
                    std::map<std::string, int64_t>& next, std::string_view vault_key,
                    const ServerLimits& limits, Report& report) {
  const bool revival = c.row && IsMarkerRow(*c.row) && !c.tombstone;
  // Fresh means that there is no synced revision to build on: no row, a marker row whose name is
  // live again, or a row that has so far stayed local-only.
  const bool fresh = !c.row || revival ||
                     (!c.row->LocalOnlyReason.empty() && c.row->SyncedRevision == 0);
  const bool branch = !c.branchOnto.empty();
  std::string item;
  int64_t synced = 0;
  if (branch) {
    item = c.branchOnto;
  } else if (revival) {
    item = zvv1::RandomID();
  } else if (fresh) {
    item = c.row ? c.row->ItemID : zvv1::RandomID();
  } else {
    item = c.row->ItemID;
    synced = c.row->SyncedRevision;
    // Read again inside this transaction, because c.row is detection's copy and the synced
    // revision may have moved since. The stored row counts only if it still names the same item.
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> stored,
                        tx.LocalMapByName(ctx, c.row->NameMAC));
    if (stored && stored->ItemID == item) synced = stored->SyncedRevision;
  }
  int64_t base = synced;
  auto queued = next.find(item);
  // A base given by the change wins. Otherwise, with synced 3 and one queued record on base 3,
  // next holds 4, so this record builds on 4 and next then becomes 5. A branch without a given
  // base starts from 0.
  if (c.hasBase) {
    base = c.base;
  } else if (!branch && queued != next.end()) {
    base = std::max(synced, queued->second);
  }

  NewRecord in;
  in.itemID = item;
  in.base = base;
  in.tombstone = c.tombstone;
  in.ts = e.NowMs();
  if (!c.tombstone) {
    std::optional<zvv1::ItemPayload> previous;
    if (!fresh && !branch) previous = HeadPayload(det, ps, item);
    ProfileStamp stamp{e.cfg.DeviceID, in.ts, std::nullopt};
    if (!fresh) {
      ZV_ASSIGN_OR_RETURN(stamp.Base, RecordBaseProfile(ctx, tx, det, ps, item, base));
    }
    auto payload = BuildPayload(OrNull(previous), stamp, c.local);
    if (!payload.ok()) {
      // A LocalOnlyError concerns this one change, so it is reported and the pass goes on. Another
      // error ends the pass.
      const LocalOnlyError* lo = AsLocalOnlyError(payload.error());
      if (lo == nullptr) return payload.error();
      report.Attention.push_back({"local_only", lo->Reason, "", c.ref});
      return MarkLocalOnly(ctx, tx, c, item, synced, lo->Reason);
    }
    in.payload = std::move(payload).value();
    // Set after BuildPayload, so that a raise has the last word on the sensitivity.
    if (det.raise && det.raise->count(c.ref) > 0) in.payload.Sensitivity = "high";
  }
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, sealRecord(e, key_epoch, vault_key, in));
  ZV_ASSIGN_OR_RETURN(syncstate::OutboxRow row, OutboxRowFor(e, rec));
  if (c.tombstone && !c.retire) {
    row.IdempotencyKey = std::string(kDeleteKeyPrefix) + "." + zvv1::RandomID();
  }
  ZV_ASSIGN_OR_RETURN(bool fits, RecordFits(rec, row, limits));
  if (!fits) {
    // Local-only describes a live value that stays on this device, which does not suit a tombstone
    // or a retirement, so here the pass fails.
    if (c.tombstone || c.retire) return ErrCorruptState();
    report.Attention.push_back({"local_only", "oversize", "", c.ref});
    return MarkLocalOnly(ctx, tx, c, item, synced, "oversize");
  }
  ZV_TRY_STATUS(tx.EnqueueOutbox(ctx, row).error());
  // Advanced only once the row is queued, so a change that ended as local-only leaves no gap in
  // the chain.
  next[item] = base + 1;
  if (c.retire) return {};
  if (c.tombstone) {
    if (!c.row) return {};
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> stored,
                        tx.LocalMapByName(ctx, c.row->NameMAC));
    // The row outlives the deletion and keeps its item ID and synced revision, from the stored
    // copy if there is one.
    syncstate::LocalMapRow kept = stored ? *stored : *c.row;
    kept.EntrySeq = std::max<int64_t>(c.entrySeq, 0);
    kept.LocalOnlyReason.clear();
    return tx.PutLocalMap(ctx, kept);
  }
  // The synced revision moves only when the push lands the record.
  return tx.PutLocalMap(ctx, {c.nameMAC, item, std::max<int64_t>(c.entrySeq, 0), c.valueMAC,
                              c.metaMAC, synced, ""});
}

// Takes base and payload as given and touches neither the local map nor the next bases. An
// oversize record is an error here, which ends the pass in EnqueueChanges.
Error EnqueueRecord(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, int64_t key_epoch,
                    std::string_view vault_key, const NewRecord& r, const ServerLimits& limits) {
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, sealRecord(e, key_epoch, vault_key, r));
  ZV_ASSIGN_OR_RETURN(syncstate::OutboxRow row, OutboxRowFor(e, rec));
  ZV_ASSIGN_OR_RETURN(bool fits, RecordFits(rec, row, limits));
  if (!fits) return LocalOnly("oversize");
  return tx.EnqueueOutbox(ctx, row).error();
}

namespace {

// The local map bookkeeping detection prepared, and the index position it
// read.
Error WriteDetectionBookkeeping(const ctx::Context& ctx, syncstate::Tx& tx, const detection& det,
                                const std::set<std::string>& queued_items) {
  for (const auto& [mac, seq] : det.seqOnly) {
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> stored, tx.LocalMapByName(ctx, mac));
    // An item with a queued record keeps the sequence its record reflects.
    if (!stored || IsMarkerRow(*stored) || queued_items.count(stored->ItemID) > 0) continue;
    stored->EntrySeq = std::max<int64_t>(seq, 0);
    ZV_TRY_STATUS(tx.PutLocalMap(ctx, *stored));
  }
  for (const auto& [mac, row] : det.keptUpdates) {
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> stored, tx.LocalMapByName(ctx, mac));
    // The update applies only to a marker row that still belongs to the same item; a row that
    // changed since detection is left alone.
    if (!stored || !IsMarkerRow(*stored) || stored->ItemID != row.ItemID) continue;
    stored->EntrySeq = row.EntrySeq;
    stored->MetaMAC = row.MetaMAC;
    ZV_TRY_STATUS(tx.PutLocalMap(ctx, *stored));
  }
  for (const std::string& mac : det.dropRows) ZV_TRY_STATUS(tx.DeleteLocalMap(ctx, mac));
  // An empty generation leaves the stored one in place, while the sequence is written either way.
  if (!det.snap->Generation.empty()) {
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "index_generation", det.snap->Generation));
  }
  return tx.SetMetaInt(ctx, "index_seq", det.snap->Seq);
}

}  // namespace

Error EnqueueChanges(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                     Report& report, const ServerLimits& limits) {
  const int64_t epoch = ps.mv.state.KeyEpoch;
  const bool rekey = ps.mv.state.RekeyRequired;
  auto key = ps.vks.find(epoch);
  const std::string_view vaultKey = key != ps.vks.end() ? std::string_view(key->second) : "";
  // Without work, a pending rekey or a missing vault key does not matter, and the bookkeeping is
  // still written. The empty vaultKey is never used to seal, because work without a key returns
  // below.
  bool work = det.settle.has_value();
  for (const LocalChange& c : det.changes) work = work || !c.skip;
  if (work && rekey) report.Attention.push_back({"rekey_pending"});
  if (work && !rekey && key == ps.vks.end()) return ErrVaultKeyMissing();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
    // Collected before this pass queues anything, so only items that were already waiting have
    // their sequence held back.
    std::set<std::string> queuedItems;
    for (const syncstate::OutboxRow& r : rows) {
      if (r.Kind == "item") queuedItems.insert(r.ItemID);
    }
    ZV_ASSIGN_OR_RETURN(auto next, PendingNextBase(rows));
    if (!rekey) {
      for (const LocalChange& c : det.changes) {
        if (c.skip) continue;
        if (det.settle && c.row && c.row->ItemID == det.settle->itemID) {
          ZV_TRY_STATUS(ConsumeSettledChange(ctx, tx, c));
          continue;
        }
        ZV_TRY_STATUS(EnqueueChange(ctx, tx, e, det, ps, c, epoch, next, vaultKey, limits, report));
      }
      if (det.settle) {
        for (const NewRecord& r : det.settle->records) {
          ZV_TRY_STATUS(EnqueueRecord(ctx, tx, e, epoch, vaultKey, r, limits));
        }
      }
    } else if (work) {
      // Nothing is sent under a pending rekey, and nothing is marked done:
      // the next cycle finds the same changes again.
      return {};
    }
    // Comes last, so that an error above returns before index_seq is written and the position does
    // not move past changes that were not queued.
    return WriteDetectionBookkeeping(ctx, tx, det, queuedItems);
  });
}

}  // namespace zv::secretsync
