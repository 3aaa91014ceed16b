// Replaying one verified change page into sync.db: every entry, in log
// order, advances its item's state, and every position gets its record
// digest, conflict rows, state digest and log head.
#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/push.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {

namespace {

// One of this device's pending uploads that the page shows logged.
struct OwnLogged {
  syncstate::OutboxRow row;
  zvv1::SignedRecord rec;
  // The revision the record made, or 0 when it was logged as a conflict branch; SettleOwnLogged
  // chooses its path by this.
  int64_t revision = 0;
};

}  // namespace

// The text comes from sync.db and not from the vault, so a failure to parse it is reported as
// corrupt local state and not as an alarm.
Result<zvv1::SignedRecord> ParseStoredRecord(const std::string& json) {
  auto v = zvv1::CJSONParse(json);
  if (!v.ok()) return ErrCorruptState();
  auto rec = zvv1::ParseRecord(*v);
  if (!rec.ok()) return ErrCorruptState();
  return std::move(rec).value();
}

// Keyed by record digest, so that ReplayPage can recognize an own upload by the record's content.
// Rows of other kinds, such as queued recovery bundles, are left out.
Result<std::map<std::string, syncstate::OutboxRow>> PendingByDigest(const ctx::Context& ctx,
                                                                    syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
  std::map<std::string, syncstate::OutboxRow> out;
  for (syncstate::OutboxRow& r : rows) {
    if (r.Kind == "item") out[r.RecordDigest] = std::move(r);
  }
  return out;
}

// Compares the entry with what this device already holds for the same log position. A held
// conflict must return with the same conflict id, item and record text; a held applied record must
// return with the same digest and without a conflict id. A position found in neither map passes.
Error CheckHeldPosition(const Engine& e, const ReplayContext& rc, const std::string& record_json,
                        const std::string& record_digest, const WireChange& entry) {
  if (auto it = rc.held.find(entry.log_seq); it != rc.held.end()) {
    const syncstate::ConflictRow& c = it->second;
    if (!entry.conflict_id || *entry.conflict_id != c.ConflictID || entry.item_id != c.ItemID ||
        record_json != c.RecordJSON) {
      return alarm("rollback");
    }
  }
  if (auto it = e.heldApplied.find(entry.log_seq); it != e.heldApplied.end()) {
    if (entry.conflict_id || record_digest != it->second) return alarm("rollback");
  }
  return {};
}

// Applies the record locally and compares the result with what the entry claims, so the vault's
// outcome, conflict id and revision are not taken on its word. Returns the new revision, or 0 for
// a conflict branch.
Result<int64_t> ReplayOne(ItemReplay& item, const std::string& record_json,
                          const WireChange& entry, const zvv1::SignedRecord& rec) {
  const bool conflict = entry.conflict_id.has_value();
  const std::string expected = conflict ? "conflict" : "applied";
  // An applied entry carries a revision and no conflict id, a conflict entry the reverse. An entry
  // of kind "applied" that has a conflict id fails here, because the id makes "conflict" the
  // expected kind.
  if (entry.kind != expected || (!conflict && !entry.revision) || (conflict && entry.revision)) {
    return alarm("malformed");
  }
  // The state moves in: a failed entry ends the page, whose work is dropped.
  auto applied = zvv1::ApplyRecord(std::move(item.st), conflict ? *entry.conflict_id : "", rec);
  if (!applied.ok() || applied->Outcome != expected) return alarm("fork");
  if (conflict) {
    if (applied->ConflictID != *entry.conflict_id) return alarm("fork");
    item.st = std::move(applied->State);
    return 0;
  }
  if (applied->Revision != *entry.revision) return alarm("fork");
  // The key epoch may not fall from one head to the next: after a head of epoch 3, an applied
  // record of epoch 2 is a fork. A headLogSeq of 0 means there is no head to compare with yet.
  if (item.headLogSeq > 0 && item.head.KeyEpoch > rec.KeyEpoch) return alarm("fork");
  item.head = rec;
  item.headJSON = record_json;
  item.headLogSeq = entry.log_seq;
  item.headChanged = true;
  item.st = std::move(applied->State);
  return applied->Revision;
}

// Rebuilds the item's state as of position from its row, its open conflicts and the digests of its
// records. An item without a row starts with found false and just the vault and item ids set.
Result<ItemReplay> LoadItemReplay(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                  const std::string& item_id, int64_t position) {
  ItemReplay item;
  item.st.VaultID = e.cfg.VaultID;
  item.st.ItemID = item_id;
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> row, tx.GetItem(ctx, item_id));
  if (row) {
    item.found = true;
    item.stored = *row;
    item.st.Revision = row->Revision;
    item.st.Tombstone = row->Tombstone;
    item.st.TombstoneRevision = row->TombstoneRevision;
    item.st.Head = row->HeadDigest;
    item.headJSON = row->HeadRecordJSON;
    item.headLogSeq = row->HeadLogSeq;
    ZV_ASSIGN_OR_RETURN(item.head, ParseStoredRecord(row->HeadRecordJSON));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ConflictRow> open, tx.Conflicts(ctx, item_id, true));
  for (const syncstate::ConflictRow& c : open) {
    // A conflict row may lie ahead of the replay. At position 40, a row logged at 43 is not yet
    // part of the state; it enters when entry 43 itself is replayed.
    if (c.LogSeq > position) continue;
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseStoredRecord(c.RecordJSON));
    auto digest = zvv1::RecordDigest(rec);
    if (!digest.ok()) return ErrCorruptState();
    item.st.Conflicts.push_back({c.ConflictID, *digest, std::move(rec)});
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> seen, tx.RecordDigests(ctx, item_id));
  std::sort(seen.begin(), seen.end());
  for (std::string& d : seen) {
    // The set must take its copy first, because the next line moves the string away.
    item.st.SeenSet.insert(d);
    item.st.Seen.push_back(std::move(d));
  }
  return item;
}

// Settles each own upload the page shows logged: a conflict branch re-bases
// the item's later records onto the branch's base, an applied record moves
// the mapping up to the revision it made.
static Error SettleOwnLogged(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                             ReplayContext& rc, const std::vector<OwnLogged>& own) {
  for (const OwnLogged& o : own) {
    if (o.revision == 0) {
      ZV_TRY_STATUS(RebaseChained(ctx, tx, e, rc.vks, o.rec.BaseRevision, o.row));
      rc.attention.push_back({"conflict", "", o.rec.ItemID, ""});
      continue;
    }
    ZV_ASSIGN_OR_RETURN(bool later, HasRowsAfter(ctx, tx, o.row));
    ZV_TRY_STATUS(MarkOwnApplied(ctx, tx, e, rc.vks, o.revision,
                                 IsDeletionKey(o.row.IdempotencyKey), later, o.rec));
  }
  return {};
}

// Works inside the caller's transaction, while rc advances in memory as the loop runs. After an
// error rc may already be past what sync.db holds, so it must not be used to carry on.
Error ReplayPage(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, ReplayContext& rc,
                 const std::vector<WireChange>& entries, bool final_page) {
  ZV_ASSIGN_OR_RETURN(VerifiedPage page, VerifyChangePage(ctx, tx, e, rc, entries, final_page));
  ZV_ASSIGN_OR_RETURN(auto pending, PendingByDigest(ctx, tx));
  std::map<std::string, ItemReplay> items;
  std::vector<OwnLogged> own;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WireChange& entry = entries[i];
    const zvv1::SignedRecord& rec = page.records[i];
    // Positions up to the cursor were replayed before and are checked again, not applied twice.
    // With the cursor at 12, a page of 11 to 14 rereads 11 and 12 and replays 13 and 14.
    if (rc.cursor >= entry.log_seq) {
      ZV_TRY_STATUS(RereadEntry(ctx, tx, e, rc, page.heads[i], entry, rec));
      continue;
    }
    if (rec.ItemID != entry.item_id || rec.KeyEpoch > rc.mv.state.KeyEpoch) return alarm("fork");
    auto json = zvv1::CJSONString(zvv1::Value::Of(rec));
    if (!json.ok()) return alarm("malformed");
    // The verification already digested the record for the head chain.
    const std::string* digest = &page.digests[i];
    ZV_TRY_STATUS(CheckHeldPosition(e, rc, *json, *digest, entry));
    // Loaded once per page and kept in the map, so a second entry for the same item builds on the
    // first one's result, which is not stored until the loop is over.
    auto it = items.find(entry.item_id);
    if (it == items.end()) {
      ZV_ASSIGN_OR_RETURN(ItemReplay loaded, LoadItemReplay(ctx, tx, e, entry.item_id, rc.cursor));
      it = items.emplace(entry.item_id, std::move(loaded)).first;
    }
    ItemReplay& item = it->second;
    // Taken before ReplayOne, which changes the item in place; the profile check needs the state
    // from before the record.
    ItemSnapshot before;
    before.present = item.found || item.headLogSeq > 0;
    before.revision = item.st.Revision;
    before.tombstone = item.st.Tombstone;
    before.head = item.head;
    ZV_ASSIGN_OR_RETURN(int64_t revision, ReplayOne(item, *json, entry, rec));
    if (revision > 0) {
      ProvenanceContext pc{&rc.vks, e.cfg.DeviceID, e.NowMs(), &rc.audit};
      ZV_TRY_STATUS(CheckReplayedProfile(ctx, tx, pc, item, revision, before, rec));
    }
    // Must follow the load and the replay: LoadItemReplay reads these digests as already seen, so
    // a record stored first would count as seen before it was applied.
    ZV_TRY_STATUS(RollbackAlarm(tx.AddRecordDigest(ctx, entry.item_id, *digest)));
    if (auto p = pending.find(*digest); p != pending.end()) {
      own.push_back({p->second, rec, revision});
    }
    if (entry.conflict_id) {
      syncstate::ConflictRow row{*entry.conflict_id, entry.item_id, entry.log_seq, *json, 0};
      ZV_TRY_STATUS(RollbackAlarm(tx.AddConflict(ctx, row)));
    } else {
      for (const std::string& id : rec.Resolves) {
        ZV_TRY_STATUS(RollbackAlarm(tx.ResolveConflict(ctx, id, entry.log_seq)));
      }
    }
    // Replaces this item's row in the running set, so the digest stored for this position covers
    // the state right after this entry and not the one at the end of the page.
    rc.digests.rows[entry.item_id] = zvv1::StateRow{entry.item_id, item.st.Revision, item.st.Head};
    auto stateDigest = rc.digests.digest();
    if (!stateDigest.ok()) return alarm("malformed");
    ZV_TRY_STATUS(RollbackAlarm(tx.PutStateDigest(ctx, entry.log_seq, *stateDigest)));
    ZV_TRY_STATUS(RollbackAlarm(tx.PutLogHead(ctx, entry.log_seq, page.heads[i])));
    // Moved last, since the load above needs the position before this entry.
    rc.cursor = entry.log_seq;
  }
  rc.logSeq = page.endSeq;
  rc.logHead = page.endHead;
  if (!entries.empty()) ZV_TRY_STATUS(RollbackAlarm(tx.SetMetaInt(ctx, kCursorKey, rc.cursor)));
  for (auto& [id, item] : items) {
    ZV_TRY_STATUS(StoreReplayedItem(ctx, tx, rc.vks, item, rc.attention));
  }
  // Runs after the items are stored, so the own uploads are settled in a transaction that already
  // holds the page's result.
  return SettleOwnLogged(ctx, tx, e, rc, own);
}

}  // namespace zv::secretsync
