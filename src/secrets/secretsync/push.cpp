/*
 * Sends the outbox's pending item rows to the vault and keeps the rows behind them consistent.
 * PrepareOutbox settles logged rows and refreshes old ones in the store; PushOutbox then lists
 * what is pending and passes one row at a time to PushRow, whose outcome decides how the walk goes
 * on. An accepted write is only noted in e.heldApplied: its row stays in the outbox until a later
 * step finds it logged. The reseal functions rewrite an item's later rows under their existing ids
 * when the revision beneath them changes.
 */
#include "secrets/secretsync/push.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/provenance.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/reconcile.h"
#include "secrets/secretsync/refusals.h"
#include "secrets/secretsync/steps.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretsync {

namespace {

constexpr int64_t kHourMS = 3'600'000;
constexpr size_t kMaxReceiptBytes = 128;

// The later rows of row: its item's pending rows with a greater id.
Result<std::vector<syncstate::OutboxRow>> LaterRows(const ctx::Context& ctx, syncstate::Tx& tx,
                                                    const syncstate::OutboxRow& row) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> all, tx.PendingOutbox(ctx));
  std::vector<syncstate::OutboxRow> out;
  for (syncstate::OutboxRow& r : all) {
    if (r.Kind == "item" && r.ItemID == row.ItemID && r.ID > row.ID) out.push_back(std::move(r));
  }
  return out;
}

// Re-seals old's record under its own epoch onto base and rebuilds the row
// in place under a renewed key.
Error ResealOnto(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                 const keystore::VaultKeys& vks, const syncstate::OutboxRow& old,
                 const zvv1::SignedRecord& rec, int64_t base) {
  auto key = vks.find(rec.KeyEpoch);
  if (key == vks.end()) return ErrVaultKeyMissing();
  ZV_ASSIGN_OR_RETURN(syncstate::OutboxRow fresh,
                      ResealRecord(e, vks, rec.KeyEpoch, base, key->second, rec));
  // The new base changes the record, and the old key belongs to the old request; sending both
  // together would be an idempotency mismatch.
  fresh.IdempotencyKey = RenewIdempotencyKey(old.IdempotencyKey);
  return tx.RebuildOutbox(ctx, old.ID, fresh);
}

// The receipt of an input request the write completed: only a completed
// request's printable receipt of 1 to 128 bytes counts.
std::string inputReceipt(const json::Value& answer) {
  const json::Value* req = answer.Get("input_request");
  if (req == nullptr || !req->is_object()) return "";
  if (req->GetString("state") != "completed") return "";
  std::string receipt = req->GetString("receipt");
  if (receipt.empty() || receipt.size() > kMaxReceiptBytes) return "";
  for (unsigned char c : receipt) {
    if (c < 0x20 || c > 0x7e) return "";
  }
  return receipt;
}

struct PutAnswer {
  int64_t revision = 0;
  bool tombstone = false;
  int64_t logSeq = 0;
  std::string receipt;
};

// The vault's answer to an item write; a member of the wrong type is a
// malformed answer, a missing one reads as zero.
Result<PutAnswer> DecodePutAnswer(std::string_view body) {
  ZV_ASSIGN_OR_RETURN(json::Value v, DecodeBody(body));
  auto malformed = [](std::string_view what) {
    return Errorf("{}: item write answer: {}", zvvhttp::ErrMalformedResponse(), what);
  };
  if (!v.is_object()) return malformed("not an object");
  PutAnswer a;
  for (auto [key, out] : {std::pair{"revision", &a.revision}, std::pair{"log_seq", &a.logSeq}}) {
    const json::Value* m = v.Get(key);
    if (m != nullptr && !m->is_null() && !m->GetInt64(out)) return malformed(key);
  }
  if (const json::Value* t = v.Get("tombstone"); t != nullptr && !t->is_null()) {
    if (!t->is_bool()) return malformed("tombstone");
    a.tombstone = t->as_bool();
  }
  a.receipt = inputReceipt(v);
  return a;
}

// Renews the row's key after the vault said it remembers it with another
// request; the row's counts restart with the rebuild.
Error RenewRowKey(const ctx::Context& ctx, Engine& e, syncstate::OutboxRow& row) {
  // The body stays the same; only the key and creation time change, which restarts the renewal
  // window in PrepareOutbox. The caller's row is replaced after the commit, so PushRow resends
  // with the key that is stored.
  syncstate::OutboxRow fresh = row;
  fresh.IdempotencyKey = RenewIdempotencyKey(row.IdempotencyKey);
  fresh.CreatedAtMS = e.NowMs();
  ZV_TRY_STATUS(e.state->Update(
      ctx, [&](syncstate::Tx& tx) { return tx.RebuildOutbox(ctx, row.ID, fresh); }));
  fresh.Attempts = 0;
  fresh.LastError.clear();
  row = std::move(fresh);
  return {};
}

}  // namespace

// Retires a key some time before its lifetime ends, while the vault still remembers it. The margin
// is an hour, or half the lifetime if that is shorter: 24 hours gives 23, and one hour gives 30
// minutes.
int64_t RenewalWindowMs(std::chrono::seconds ttl) {
  const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  return t - std::min(t / 2, kHourMS);
}

// Turns a mapping into the marker of a deleted entry. The floors can only raise the counters: an
// EntrySeq of 7 with a floor of 5 stays 7, and a negative one becomes at least 0.
syncstate::LocalMapRow DeletedMarker(int64_t synced_revision_floor, int64_t entry_seq_floor,
                                     syncstate::LocalMapRow mapping) {
  mapping.EntrySeq = std::max({mapping.EntrySeq, entry_seq_floor, int64_t{0}});
  mapping.SyncedRevision = std::max(mapping.SyncedRevision, synced_revision_floor);
  mapping.ValueMAC = kZeroMAC;
  mapping.LocalOnlyReason.clear();
  return mapping;
}

// A new write has to land after everything already replayed. With the cursor at 50, an answer of
// 51 passes and 50 is an alarm; with no stored cursor any position passes.
Error CheckAppliedPosition(const ctx::Context& ctx, Engine& e, int64_t log_seq) {
  std::optional<int64_t> cursor;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(cursor, tx.MetaInt(ctx, kCursorKey));
    return {};
  }));
  if (cursor && *cursor >= log_seq) return alarm("rollback");
  return {};
}

Result<std::vector<syncstate::OutboxRow>> PendingItemRowsAfter(const ctx::Context& ctx, Engine& e,
                                                               int64_t after_id) {
  std::vector<syncstate::OutboxRow> out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> all, tx.PendingOutbox(ctx));
    for (syncstate::OutboxRow& r : all) {
      if (r.Kind == "item" && r.ID > after_id) out.push_back(std::move(r));
    }
    return {};
  }));
  return out;
}

Result<std::optional<syncstate::OutboxRow>> FirstPendingRow(const ctx::Context& ctx,
                                                            syncstate::Tx& tx,
                                                            std::string_view item_id) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> all, tx.PendingOutbox(ctx));
  for (syncstate::OutboxRow& r : all) {
    if (r.Kind == "item" && r.ItemID == item_id) return std::optional(std::move(r));
  }
  return std::optional<syncstate::OutboxRow>();
}

Result<bool> HasRowsAfter(const ctx::Context& ctx, syncstate::Tx& tx,
                          const syncstate::OutboxRow& row) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> later, LaterRows(ctx, tx, row));
  return !later.empty();
}

// Returns the error it was given, so callers can record and fail in one step; if recording itself
// fails, that error takes its place. The write ignores cancellation, so the attempt is still
// counted.
Error NoteAttempt(const ctx::Context& ctx, Engine& e, std::string_view code, Error err,
                  const syncstate::OutboxRow& row) {
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  ZV_TRY_STATUS(e.state->Update(
      keep, [&](syncstate::Tx& tx) { return tx.RecordOutboxAttempt(keep, row.ID, code); }));
  return err;
}

// Opens the record with the keys in vks and seals it again under key_epoch, so the key of its old
// epoch must still be held. A tombstone has no payload to open. The callers here give the returned
// row a key renewed from the old one.
Result<syncstate::OutboxRow> ResealRecord(const Engine& e, const keystore::VaultKeys& vks,
                                          int64_t key_epoch, int64_t base,
                                          std::string_view vault_key,
                                          const zvv1::SignedRecord& rec) {
  NewRecord in;
  in.itemID = rec.ItemID;
  in.base = base;
  in.tombstone = rec.Tombstone;
  in.resolves = rec.Resolves;
  if (!rec.Tombstone) {
    ZV_ASSIGN_OR_RETURN(in.payload, OpenRecord(vks, rec));
  }
  ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord fresh, sealRecord(e, key_epoch, vault_key, in));
  return OutboxRowFor(e, fresh);
}

// Only rows after row are touched, and only those whose base lies above threshold; the others keep
// their key and content.
Error ResealChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t threshold, const BaseFunc& base_of,
                    const syncstate::OutboxRow& row) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> later, LaterRows(ctx, tx, row));
  for (const syncstate::OutboxRow& old : later) {
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseOutboxRecord(old.Body));
    if (rec.BaseRevision <= threshold) continue;
    ZV_TRY_STATUS(ResealOnto(ctx, tx, e, vks, old, rec, base_of(rec.BaseRevision)));
  }
  return {};
}

// Moves the later rows down by one revision. With base 5, later rows on 6 and 7 go to 5 and 6,
// while one on 5 stays.
Error ShiftChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                   const keystore::VaultKeys& vks, int64_t base, const syncstate::OutboxRow& row) {
  return ResealChained(ctx, tx, e, vks, base, [](int64_t old) { return old - 1; }, row);
}

// Puts each later row above base onto base itself: with base 5, rows on 6 and 7 both end on 5.
Error RebaseChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t base, const syncstate::OutboxRow& row) {
  return ResealChained(ctx, tx, e, vks, base, [base](int64_t) { return base; }, row);
}

// Numbers the later rows consecutively in the order listed: with first_base 8, three rows get 8, 9
// and 10. This matches PushRow, where a write on base 8 must come back as revision 9. A row
// already on its number is left alone and keeps its key.
Error ResealInOrder(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t first_base,
                    const syncstate::OutboxRow& row) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> later, LaterRows(ctx, tx, row));
  int64_t b = first_base;
  for (const syncstate::OutboxRow& old : later) {
    ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseOutboxRecord(old.Body));
    if (rec.BaseRevision != b) ZV_TRY_STATUS(ResealOnto(ctx, tx, e, vks, old, rec, b));
    ++b;
  }
  return {};
}

// Moves the mapping forward after this device's own write was applied, never backward: a missing
// mapping, or one already at revision, is left as it is.
Error MarkOwnApplied(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                     const keystore::VaultKeys& vks, int64_t revision, bool deletion,
                     bool later_rows, const zvv1::SignedRecord& rec) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> mapping,
                      tx.LocalMapByItem(ctx, rec.ItemID));
  if (!mapping || mapping->SyncedRevision >= revision) return {};
  // With later rows waiting or a local-only reason set, the local secret may well differ from this
  // record, and the comparison below would hold the revision back.
  if (later_rows || !mapping->LocalOnlyReason.empty()) {
    mapping->SyncedRevision = revision;
    return tx.PutLocalMap(ctx, *mapping);
  }
  if (rec.Tombstone) {
    // A retirement leaves the mapping to the name it retired for.
    if (!deletion) return {};
    return tx.PutLocalMap(ctx, DeletedMarker(revision, 0, *mapping));
  }
  // The payload is turned into the local form first, so that its MACs are comparable with the
  // mapping's.
  ZV_ASSIGN_OR_RETURN(zvv1::ItemPayload payload, OpenRecord(vks, rec));
  ZV_ASSIGN_OR_RETURN(LocalSecret pulled, LocalFromPayload(payload));
  LocalSecret local = WithHeadProfile(nullptr, std::move(pulled),
                                      HeadLocalProfile(payload, std::nullopt, revision));
  ZV_ASSIGN_OR_RETURN(MacPair macs, PayloadMaCs(e, local));
  // Edited again since the record was made: the mapping stays behind, so
  // the edit is detected and sent.
  if (macs.value != mapping->ValueMAC || macs.meta != mapping->MetaMAC) return {};
  mapping->SyncedRevision = revision;
  return tx.PutLocalMap(ctx, *mapping);
}

// The rows are rewritten in one transaction, so a failure leaves them all as they were. This
// belongs before PushOutbox, which skips rows not sealed under the current epoch.
Error PrepareOutbox(const ctx::Context& ctx, Engine& e, const PullState& ps,
                    const ServerLimits& limits) {
  const int64_t epoch = ps.mv.state.KeyEpoch;
  auto key = ps.vks.find(epoch);
  const bool reseal = !ps.mv.state.RekeyRequired && key != ps.vks.end();
  const int64_t window = std::max<int64_t>(RenewalWindowMs(limits.idempotency_ttl), 0);
  const int64_t now = e.NowMs();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // Rows the log already accounts for are completed first, so they are not sealed again and sent
    // a second time.
    ZV_TRY_STATUS(tx.CompleteLoggedOutbox(ctx).error());
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
    for (const syncstate::OutboxRow& row : rows) {
      if (row.Kind != "item") continue;
      ZV_ASSIGN_OR_RETURN(zvv1::SignedRecord rec, ParseOutboxRecord(row.Body));
      if (rec.KeyEpoch < epoch && reseal) {
        ZV_ASSIGN_OR_RETURN(syncstate::OutboxRow fresh,
                            ResealRecord(e, ps.vks, epoch, rec.BaseRevision, key->second, rec));
        fresh.IdempotencyKey = RenewIdempotencyKey(row.IdempotencyKey);
        ZV_TRY_STATUS(tx.RebuildOutbox(ctx, row.ID, fresh));
      } else if (now - row.CreatedAtMS > window) {
        // A row 23.5 hours old under a 24-hour lifetime lands here; its record is unchanged, and
        // only the key and its starting time are new.
        syncstate::OutboxRow fresh = row;
        fresh.IdempotencyKey = RenewIdempotencyKey(row.IdempotencyKey);
        fresh.CreatedAtMS = now;
        ZV_TRY_STATUS(tx.RebuildOutbox(ctx, row.ID, fresh));
      }
    }
    return {};
  });
}

RowResult PushRow(const ctx::Context& ctx, Engine& e, const PullState& ps, RequestSlot& slot,
                  Report& report, const ServerLimits& limits, syncstate::OutboxRow& row,
                  const zvv1::SignedRecord& rec) {
  RowResult res;
  auto body = ItemPutBodyFor(e, ps, limits, row, rec);
  if (!body.ok()) {
    res.err = body.error();
    return res;
  }
  std::string path = row.Path;
  if (!slot.requestID.empty()) path += "?input_request=" + slot.requestID;
  // Allows one resend. A second mismatch goes to HandlePushRefusal, so the loop ends after two
  // requests at most. The body is reused, and the renewed key is read from row.
  bool resent = false;
  for (;;) {
    auto resp = e.tr->Do(ctx, "PUT", path, *body, zvvhttp::kScopeWrite, row.IdempotencyKey);
    // An error here drops whatever the vault answered. The row is still pending with the same key,
    // so a later push can repeat the same request.
    if (Error c = e.Crash("after_push_send")) {
      res.err = c;
      return res;
    }
    if (resp.ok()) {
      auto answer = DecodePutAnswer(resp->Body);
      if (!answer.ok()) {
        res.err = answer.error();
        return res;
      }
      // The answer must describe this very write: a record on base 4 has to come back as revision
      // 5, with the same tombstone flag and a positive log position.
      if (answer->logSeq <= 0 || answer->revision != rec.BaseRevision + 1 ||
          answer->tombstone != rec.Tombstone) {
        res.err = alarm("malformed");
        return res;
      }
      if (Error err = CheckAppliedPosition(ctx, e, answer->logSeq)) {
        res.err = err;
        return res;
      }
      // One log position holds one record, so a second digest at the same position contradicts the
      // vault's earlier answer. The same digest again is accepted.
      auto held = e.heldApplied.find(answer->logSeq);
      if (held != e.heldApplied.end() && held->second != row.RecordDigest) {
        res.err = alarm("rollback");
        return res;
      }
      e.heldApplied[answer->logSeq] = row.RecordDigest;
      ++report.Pushed;
      if (!slot.requestID.empty()) slot.receipt = answer->receipt;
      res.outcome = RowOutcome::sent;
      return res;
    }
    if (!resent && HasCode(resp.error(), "idempotency_mismatch")) {
      resent = true;
      if (Error err = RenewRowKey(ctx, e, row)) {
        res.err = err;
        return res;
      }
      continue;
    }
    return HandlePushRefusal(ctx, e, ps, resp.error(), report, row, rec);
  }
}

// fatalErr ends the push at once, while the first refusal of a row is kept in rowErr and the walk
// goes on. Rows go out in list order, since an item's later records build on its earlier ones.
PushResult PushOutbox(const ctx::Context& ctx, Engine& e, const PullState& ps, Report& report,
                      const ServerLimits& limits, const std::optional<InputRequestPush>& input) {
  PushResult out;
  if (input) {
    if (!input->Ref.empty()) {
      if (Error err = HoldInputRequest(ctx, e, input->Ref, input->RequestID, input->ExpiresAt)) {
        out.fatalErr = err;
        return out;
      }
    }
    auto held = InputRequestHeld(ctx, e, input->RequestID);
    if (!held.ok()) {
      out.fatalErr = held.error();
      return out;
    }
    report.InputReceipt = held->first ? held->second : "";
  }
  auto rows = PendingItemRowsAfter(ctx, e, 0);
  if (!rows.ok()) {
    out.fatalErr = rows.error();
    return out;
  }
  auto riding = InputRequestRows(ctx, e, *rows);
  if (!riding.ok()) {
    out.fatalErr = riding.error();
    return out;
  }

  bool answered = false;
  // Every way out records when the vault last answered a row.
  struct LastPush {
    Engine& e;
    bool& answered;
    const ctx::Context keep;
    // Cancellation does not stop this write, and its failure is dropped because a destructor has
    // no way to return it.
    ~LastPush() {
      if (!answered) return;
      const int64_t now = e.NowMs();
      (void)e.state->Update(
          keep, [&](syncstate::Tx& tx) { return tx.SetMetaInt(keep, "last_push_at", now); });
    }
  } lastPush{e, answered, ctx::WithoutCancel(ctx)};

  std::set<std::string> skip;
  bool rekeyNoted = false;
  size_t i = 0;
  while (i < rows->size()) {
    // A copy, because PushRow may change the row and a relist replaces the whole vector.
    syncstate::OutboxRow row = (*rows)[i];
    // Once an item is stopped, its later rows are held back too, since their base revisions count
    // on the row before them.
    if (skip.count(row.ItemID) > 0) {
      ++i;
      continue;
    }
    auto rec = ParseOutboxRecord(row.Body);
    if (!rec.ok()) {
      out.fatalErr = rec.error();
      return out;
    }
    // Only records under the current epoch are sent, and none while a rekey is due. The rest stay
    // pending, and the notice is raised once however many rows wait.
    if (ps.mv.state.RekeyRequired || rec->KeyEpoch != ps.mv.state.KeyEpoch) {
      if (!rekeyNoted) report.Attention.push_back({"rekey_pending"});
      rekeyNoted = true;
      skip.insert(row.ItemID);
      ++i;
      continue;
    }
    RequestSlot slot;
    if (auto it = riding->find(row.ID); it != riding->end()) {
      slot.requestID = it->second;
      riding->erase(it);
    }
    RowResult r = PushRow(ctx, e, ps, slot, report, limits, row, *rec);
    if (r.err) {
      out.fatalErr = r.err;
      return out;
    }
    // Reached for refused rows as well; PushRow fills in a receipt only for an accepted write.
    if (!slot.requestID.empty()) {
      if (Error err = SettleInputRequest(ctx, e, slot.requestID, slot.receipt)) {
        out.fatalErr = err;
        return out;
      }
      if (input && input->RequestID == slot.requestID) report.InputReceipt = slot.receipt;
    }
    answered = true;
    if (!out.rowErr && r.refusal) out.rowErr = r.refusal;
    switch (r.outcome) {
      case RowOutcome::sent:
        ++i;
        break;
      case RowOutcome::skipItem:
        skip.insert(row.ItemID);
        ++i;
        break;
      // The stored rows after this one may have been rewritten, so the list in memory can be
      // stale. The new list begins past row.ID, which is why i returns to 0 without sending this
      // row again; skipped items stay skipped.
      case RowOutcome::relist: {
        rows = PendingItemRowsAfter(ctx, e, row.ID);
        if (!rows.ok()) {
          out.fatalErr = rows.error();
          return out;
        }
        riding = InputRequestRows(ctx, e, *rows);
        if (!riding.ok()) {
          out.fatalErr = riding.error();
          return out;
        }
        i = 0;
        break;
      }
    }
  }
  return out;
}

}  // namespace zv::secretsync
