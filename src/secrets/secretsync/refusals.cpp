/*
 * Decides what becomes of a queued item write that the vault refused. HandlePushRefusal sorts the
 * failure by its code and either notes it on the row, hands it to a handler for conflicts or
 * remote deletions, or counts it until DropRefusedRecord gives the record up. The handlers change
 * the outbox and the local mapping in one transaction, and add to the report after it has
 * succeeded. When a row is removed, later rows of the same item were built on it, so they are
 * moved to a new base in that same transaction.
 */
#include "secrets/secretsync/refusals.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/macs.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {

namespace {

// The count includes the current refusal: a row goes from no count to "_r1", then "_r2", and the
// third refusal drops it.
constexpr int64_t kDropAfterRefusals = 3;

// The two errors are kept apart: refusal says the vault turned the record down, while err carries
// a failure of the handling or the push itself. Both may be empty.
RowResult Skipped(Error refusal, Error err) {
  RowResult r;
  r.outcome = RowOutcome::skipItem;
  r.refusal = std::move(refusal);
  r.err = std::move(err);
  return r;
}

// Returned once the outbox has changed: the row is gone and later rows of the item may have been
// rewritten, so a list of rows read earlier is out of date.
RowResult Relisted(Error refusal = {}) {
  RowResult r;
  r.outcome = RowOutcome::relist;
  r.refusal = std::move(refusal);
  return r;
}

// Refusals that say nothing about the record: the row waits for the next
// cycle and the push ends.
bool EndsPush(std::string_view code) {
  return code == "rollback" || code == "not_found" || code == "rate_limited" ||
         code == "unauthorized" || code == "sync_disabled";
}

// The local name whose name MAC the mapping holds, and its entry sequence;
// empty when the store has no such entry.
Result<std::pair<std::string, int64_t>> EntryOfMapping(const ctx::Context& ctx, Engine& e,
                                                       const syncstate::LocalMapRow& mapping) {
  ZV_ASSIGN_OR_RETURN(secrets::IndexSnapshot snap, e.store->Snapshot(ctx));
  for (const secrets::IndexSnapshotEntry& entry : snap.Entries) {
    // The mapping holds a keyed MAC and not the name, so the name is found by computing the MAC of
    // the store's entries one by one until one matches.
    ZV_ASSIGN_OR_RETURN(std::string mac,
                        syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel, {entry.Ref}));
    if (mac == mapping.NameMAC) return std::pair{entry.Ref, entry.Seq};
  }
  return std::pair{std::string(), int64_t{0}};
}

}  // namespace

int64_t RefusalCount(std::string_view last_error) {
  // The last "_r" is taken because a code may contain one itself: "bad_request_r2" gives 2, while
  // plain "bad_request" gives 0 since "equest" is no number.
  const size_t at = last_error.rfind("_r");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = last_error.substr(at + 2);
  if (digits.empty()) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing text, overflow and negative numbers count as 0, so a damaged count delays a drop
  // rather than causing one.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return 0;
  return n;
}

RowResult HandlePushRefusal(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            const Error& failure, Report& report, const syncstate::OutboxRow& row,
                            const zvv1::SignedRecord& rec) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(failure);
  // No API answer came back, so the vault may or may not have taken the record. The row stays, and
  // the noted "network" carries no count.
  if (api == nullptr) return Skipped({}, NoteAttempt(ctx, e, "network", failure, row));
  const std::string& code = api->Code;
  if (code == "conflict") return RecordConflictAnswer(ctx, e, failure, report, row, rec);
  if (EndsPush(code)) return Skipped({}, NoteAttempt(ctx, e, code, failure, row));
  // Taken to mean that this device was removed from the vault; nothing is noted on the row.
  if (code == "forbidden") return Skipped({}, ErrDeviceRemoved());
  if (code == "tombstoned") return DiscardDeletedRemotely(ctx, e, ps, report, row, rec);
  // Noted under the plain code, which reads back as a count of 0, so a full vault never adds up to
  // a dropped record.
  if (code == "quota_exceeded") {
    report.Attention.push_back({"push_refused", code, rec.ItemID});
    return Skipped(ErrOverQuota(), NoteAttempt(ctx, e, code, {}, row));
  }
  if (code == "rekey_required") {
    report.Attention.push_back({"rekey_pending"});
    return Skipped({}, NoteAttempt(ctx, e, code, {}, row));
  }
  // Checked after the known codes, so a known code wins over its status, and before the counting,
  // so a server failure is not held against the record.
  if (api->Status >= 500) return Skipped({}, NoteAttempt(ctx, e, "server_error", failure, row));
  const int64_t n = RefusalCount(row.LastError);
  // With "_r1" on the row, n + 1 is 2 and the row stays; with "_r2" it is 3 and a live record is
  // dropped. A deletion keeps counting past 3 and stays queued.
  if (n + 1 < kDropAfterRefusals || rec.Tombstone) {
    report.Attention.push_back({"push_refused", code, rec.ItemID});
    return Skipped(ErrRecordRefused(),
                   NoteAttempt(ctx, e, fmt::format("{}_r{}", code, n + 1), {}, row));
  }
  return DropRefusedRecord(ctx, e, ps, code, report, row, rec);
}

RowResult RecordConflictAnswer(const ctx::Context& ctx, Engine& e, const Error& refusal,
                               Report& report, const syncstate::OutboxRow& row,
                               const zvv1::SignedRecord& rec) {
  // The refusal must carry an API error, as HandlePushRefusal has established; api is used without
  // a check.
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(refusal);
  auto cid = api->Extra.find("conflict_id");
  if (cid == api->Extra.end() || !cid->second.is_string()) {
    // The vault holds this record already: the next pull must show it.
    e.heldReplayed.insert(row.RecordDigest);
    return Skipped({}, {});
  }
  const std::string conflictID = cid->second.as_string();
  const std::optional<int64_t> logSeq = ExtraInt(*api, "log_seq");
  // The id and position come from the server and are checked before anything is stored. A log
  // position of 0 or less is treated as an alarm, not as a refusal of the record.
  if (!logSeq || *logSeq <= 0 || !zvv1::ValidateID(conflictID).ok()) {
    return Skipped({}, alarm("malformed"));
  }
  if (Error err = CheckAppliedPosition(ctx, e, *logSeq)) return Skipped({}, err);
  auto json = zvv1::CJSONString(zvv1::Value::Of(rec));
  if (!json.ok()) return Skipped({}, json.error());
  Error stored = e.state->Update(ctx, [&](syncstate::Tx& tx) {
    return RollbackAlarm(tx.AddConflict(ctx, {conflictID, rec.ItemID, *logSeq, *json, 0}));
  });
  if (stored) return Skipped({}, stored);
  // Counted as pushed because the vault did log the record, as a branch.
  ++report.Pushed;
  report.Attention.push_back({"conflict", "", rec.ItemID});
  return Skipped({}, {});
}

Result<OrphanDrop> DropOrphanDeletions(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                       const keystore::VaultKeys& vks,
                                       const zvv1::SignedRecord& rec) {
  const int64_t b = rec.BaseRevision;
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> head, tx.GetItem(ctx, rec.ItemID));
  // At the base it was built on, the item was already deleted or never
  // existed: a deletion queued on that base deletes nothing.
  const bool orphaned = head ? (head->Tombstone && head->Revision == b) : b == 0;
  OrphanDrop out;
  // Expects the refused row to be completed already, or it would be the first one found. Each
  // further pass completes one row, so the loop ends. Given no head and rows that each stand on
  // base 0 when read, a queue of deletion, deletion, live record loses both deletions and stops
  // with dropped and rowsRemain both set.
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::OutboxRow> first,
                        FirstPendingRow(ctx, tx, rec.ItemID));
    if (!first) return out;
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord next, ParseOutboxRecord(first->Body));
    if (!orphaned || !next.Tombstone || next.BaseRevision != b) {
      out.rowsRemain = true;
      return out;
    }
    ZV_TRY_STATUS(tx.CompleteOutbox(ctx, first->ID));
    // The next row was built on the deletion just removed and has to move back to base b, or the
    // base check on the next pass would not match it.
    ZV_TRY_STATUS(ShiftChained(ctx, tx, e, vks, b, *first));
    out.dropped = true;
  }
}

RowResult DropRefusedRecord(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            std::string_view code, Report& report,
                            const syncstate::OutboxRow& row, const zvv1::SignedRecord& rec) {
  bool localOnly = false;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // Reset inside the closure, so that a repeated run does not keep the answer of an earlier one.
    localOnly = false;
    ZV_TRY_STATUS(tx.CompleteOutbox(ctx, row.ID));
    ZV_TRY_STATUS(ShiftChained(ctx, tx, e, ps.vks, rec.BaseRevision, row));
    ZV_ASSIGN_OR_RETURN(OrphanDrop orphans, DropOrphanDeletions(ctx, tx, e, ps.vks, rec));
    // A later record still speaks for the item, so the mapping must not be marked local-only yet.
    if (orphans.rowsRemain) return {};
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> mapping,
                        tx.LocalMapByItem(ctx, rec.ItemID));
    if (!mapping) return {};
    // The user had already deleted this secret, so there is nothing to keep as local-only. The
    // mapping is removed if the vault never had the item, or becomes a marker at the revision of
    // the existing deletion.
    if (orphans.dropped) {
      ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> head, tx.GetItem(ctx, rec.ItemID));
      if (!head || !head->Tombstone) return tx.DeleteLocalMap(ctx, mapping->NameMAC);
      return tx.PutLocalMap(ctx, DeletedMarker(head->Revision, 0, *mapping));
    }
    mapping->LocalOnlyReason = "refused";
    localOnly = true;
    return tx.PutLocalMap(ctx, *mapping);
  });
  if (err) return Skipped({}, err);
  report.Attention.push_back({"push_refused", std::string(code), rec.ItemID});
  if (localOnly) report.Attention.push_back({"local_only", "refused", rec.ItemID});
  return Relisted(ErrRecordRefused());
}

Error SettleOwnDeletion(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                        const syncstate::OutboxRow& row, bool later_rows,
                        const syncstate::ItemRow& head,
                        const std::optional<syncstate::LocalMapRow>& mapping,
                        const keystore::VaultKeys& vks) {
  ZV_TRY_STATUS(tx.CompleteOutbox(ctx, row.ID));
  if (later_rows) {
    // Later rows continue from the deletion that stands. If the item has been revived since, they
    // are based on the revision of the remote deletion, not on the live one that followed: deleted
    // at 6 and live at 7 gives base 6.
    if (head.Tombstone) return ResealInOrder(ctx, tx, e, vks, head.Revision, row);
    const int64_t onto = head.TombstoneRevision;
    return ResealChained(ctx, tx, e, vks, -1, [onto](int64_t) { return onto; }, row);
  }
  if (!mapping) return {};
  // The marker carries the head's revision when the item is still deleted, and 0 when it lives
  // again.
  return tx.PutLocalMap(ctx, DeletedMarker(head.Tombstone ? head.Revision : 0, 0, *mapping));
}

RowResult DiscardDeletedRemotely(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                 Report& report, const syncstate::OutboxRow& row,
                                 const zvv1::SignedRecord& rec) {
  std::optional<syncstate::LocalMapRow> mapping;
  std::optional<syncstate::ItemRow> head;
  bool later = false;
  Error read = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(mapping, tx.LocalMapByItem(ctx, rec.ItemID));
    ZV_ASSIGN_OR_RETURN(head, tx.GetItem(ctx, rec.ItemID));
    ZV_ASSIGN_OR_RETURN(later, HasRowsAfter(ctx, tx, row));
    return {};
  });
  if (read) return Skipped({}, read);
  // A record on base 4 missed a deletion at revision 6 and is handled below. One on base 6 or
  // later already knew of it, and without a head the deletion has not been seen here, so the row
  // is kept.
  if (!head || rec.BaseRevision >= head->TombstoneRevision) {
    // The deletion the vault names is not one this record missed.
    report.Attention.push_back({"push_refused", "tombstoned", rec.ItemID});
    return Skipped({}, NoteAttempt(ctx, e, "tombstoned", {}, row));
  }
  if (rec.Tombstone) {
    Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) {
      return SettleOwnDeletion(ctx, tx, e, row, later, *head, mapping, ps.vks);
    });
    if (err) return Skipped({}, err);
    // The item lives again after the remote deletion and this deletion
    // never reaches it: say so.
    if (!head->Tombstone && !later) {
      report.Attention.push_back({"discarded_deleted_remotely", "", rec.ItemID});
    }
    return Relisted();
  }
  // The remote deletion wins over the local edit on the vault. The local
  // entry stays: the mapping becomes a deletion marker, so the entry is a
  // kept local secret rather than an edit to send again, and nothing the
  // user typed is lost.
  const bool mark = mapping.has_value() && !later;
  std::string name;
  if (mark) {
    // Looked up before the update, so a store that cannot be read leaves the mapping and the
    // outbox as they were. The name stays empty when the store has no matching entry.
    auto entry = EntryOfMapping(ctx, e, *mapping);
    if (!entry.ok()) return Skipped({}, entry.error());
    name = entry->first;
  }
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    if (mark) ZV_TRY_STATUS(tx.PutLocalMap(ctx, DeletedMarker(0, 0, *mapping)));
    ZV_TRY_STATUS(tx.CompleteOutbox(ctx, row.ID));
    // Later edits were built on the discarded record, so they are rebased in the transaction that
    // completes its row.
    return RebaseChained(ctx, tx, e, ps.vks, rec.BaseRevision, row);
  });
  if (err) return Skipped({}, err);
  report.Attention.push_back({"discarded_deleted_remotely", "", rec.ItemID, name});
  return Relisted();
}

}  // namespace zv::secretsync
