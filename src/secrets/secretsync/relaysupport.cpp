/*
 * Reads this device's identity and a name's synced facts out of the engine, and keeps the audit
 * row of a relayed call from start to finish. RelayAuditStart claims the call id and inserts the
 * row in one state transaction, then hands back a RelayCall whose seq RelayAuditFinish needs to
 * find that row again. Between the two, the seq sits in the engine's relayLive set, which is
 * shared under its own mutex.
 */
#include "secrets/secretsync/relaysupport.h"

#include <optional>

#include "base/errors/error.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

ZV_DEFINE_SENTINEL(ErrRelayCallAccepted,
                   "secretsync: this relay call was already accepted on this device")

RelayIdentity RelayIdentityOf(const Engine& e) {
  RelayIdentity id;
  id.DeviceID = e.cfg.DeviceID;
  id.Account = e.cfg.Account;
  id.VaultID = e.cfg.VaultID;
  id.VaultOrigin = e.cfg.VaultOrigin;
  id.RegistryURL = e.cfg.RegistryURL;
  // Built from pointer and size, so a zero byte inside the seed does not cut the copy short.
  id.SignSeed = std::string(e.dev.SignSeed.data(), e.dev.SignSeed.size());
  return id;
}

Result<SyncedItem> ReadSyncedItem(const ctx::Context& ctx, Engine& e, std::string_view name) {
  SyncedItem out;
  ZV_ASSIGN_OR_RETURN(std::string tag, NameMacOf(e, name));
  // Stays empty unless a readable item is found; the record is opened only after the read
  // transaction has ended.
  std::optional<std::string> head;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row, tx.LocalMapByName(ctx, tag));
    if (!row || row->ItemID.empty()) return {};
    ZV_ASSIGN_OR_RETURN(std::optional<syncstate::ItemRow> item, tx.GetItem(ctx, row->ItemID));
    if (!item) return {};
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ConflictRow> open,
                        tx.Conflicts(ctx, row->ItemID, true));
    // A mapped item at revision 0 has its ItemID filled in but Synced false; from revision 1 on it
    // counts as synced.
    out.Synced = row->SyncedRevision > 0;
    out.ItemID = row->ItemID;
    out.Revision = row->SyncedRevision;
    out.Conflict = !open.empty();
    // A deleted or quarantined item still reports its revision and conflict, but its record is not
    // opened and Sensitivity stays "normal".
    if (!item->Tombstone && item->Quarantine.empty()) head = item->HeadRecordJSON;
    return {};
  }));
  if (!head) return out;
  // A record that does not parse or open costs only the sensitivity, while a failure to load the
  // vault keys fails the whole read.
  auto rec = ParseStoredRecord(*head);
  if (!rec.ok()) return out;
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys vks, e.keys->LoadVaultKeys(ctx, e.cfg.VaultID));
  auto payload = OpenRecord(vks, *rec);
  if (payload.ok() && !payload->Sensitivity.empty()) out.Sensitivity = payload->Sensitivity;
  return out;
}

namespace {

AuditEvent CallEvent(const Engine& e, std::string_view tool, std::string_view client_id,
                     std::string_view outcome, int64_t ts) {
  AuditEvent ev;
  ev.Type = "mcp_call";
  ev.Tool = std::string(tool);
  ev.ClientID = std::string(client_id);
  ev.Outcome = std::string(outcome);
  ev.DeviceID = e.cfg.DeviceID;
  ev.TS = ts;
  return ev;
}

void MarkLive(Engine& e, int64_t seq, bool live) {
  std::lock_guard<std::mutex> l(e.relayLive.mu);
  if (live) {
    e.relayLive.calls.insert(seq);
  } else {
    e.relayLive.calls.erase(seq);
  }
}

syncstate::RelayAuditRow AuditRow(std::string_view tool, std::string_view client_id,
                                  std::string_view outcome, int64_t ts) {
  syncstate::RelayAuditRow row;
  row.Tool = std::string(tool);
  row.ClientID = std::string(client_id);
  row.Outcome = std::string(outcome);
  row.TSMS = ts;
  return row;
}

}  // namespace

Result<RelayCall> RelayAuditStart(const ctx::Context& ctx, Engine& e, std::string_view call_id,
                                  std::string_view tool, std::string_view client_id) {
  const int64_t now = e.NowMs();
  // Checked before the transaction, so a tool or client id the audit refuses neither claims the
  // call id nor leaves a row.
  ZV_TRY_STATUS(CallEvent(e, tool, client_id, "started", now).Validate());
  int64_t seq = 0;
  bool replay = false;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    seq = 0;
    ZV_ASSIGN_OR_RETURN(bool claimed, tx.ClaimRelayCall(ctx, call_id, now));
    replay = !claimed;
    if (replay) {
      auto dup = tx.InsertRelayAudit(ctx, AuditRow(tool, client_id, "duplicate", now));
      // The call is refused either way; a full queue only loses its row.
      if (!dup.ok() && !errors::Is(dup.error(), ErrRelayAuditFull())) return dup.error();
      // Success here lets the "duplicate" row commit; the replay itself is refused after the
      // transaction, through the flag.
      return {};
    }
    ZV_ASSIGN_OR_RETURN(seq, tx.InsertRelayAudit(ctx, AuditRow(tool, client_id, "started", now)));
    // Marked before the transaction commits, so the row is never visible as "started" without its
    // live mark.
    MarkLive(e, seq, true);
    return {};
  });
  if (err) {
    // A nonzero seq means the row was inserted and marked but the transaction failed afterwards,
    // so the mark must go too.
    if (seq != 0) MarkLive(e, seq, false);
    return err;
  }
  if (replay) return ErrRelayCallAccepted();
  return RelayCall{seq, std::string(tool), std::string(client_id)};
}

Error RelayAuditFinish(const ctx::Context& ctx, Engine& e, const RelayCall& call,
                       std::string_view outcome) {
  // The destructor runs after the return value is computed, so the row stays live until the update
  // has ended, and the mark also goes when validation or the update fails.
  struct unmark {
    Engine& e;
    int64_t seq;
    ~unmark() { MarkLive(e, seq, false); }
  } done{e, call.seq};
  const int64_t now = e.NowMs();
  ZV_TRY_STATUS(CallEvent(e, call.tool, call.clientID, outcome, now).Validate());
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    return tx.FinishRelayAudit(ctx, call.seq, AuditRow(call.tool, call.clientID, outcome, now));
  });
}

}  // namespace zv::secretsync
