/*
 * Turns audit events into encrypted batches linked by hash and carries them to the vault through
 * "audit" rows of the outbox. An AuditTip, which describes the last entry, is handed from step to
 * step and decides where the next batch starts. Queueing seals events behind the newest pending
 * row, or behind the stored tip when none waits. RunAuditAppend then reads the vault's chain, has
 * ResealAudit rebuild rows that no longer fit it, and sends them oldest first, since each batch
 * names its predecessor's hash. QueueCycleAudit adds the relay's recorded calls to a cycle's own
 * events.
 */
#include "secrets/secretsync/audit.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/outbox.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

constexpr int kAppendAttempts = 3;
// Relay rows taken into one cycle's audit; the queue holds at most 256.
constexpr int64_t kRelayRowsPerCycle = 256;

std::string AuditPath(const Engine& e) { return "/v1/vaults/" + e.cfg.VaultID + "/audit"; }

// The vault key of the epoch, or ErrVaultKeyMissing.
Result<std::string> VaultKeyOf(const PullState& ps, int64_t epoch) {
  auto it = ps.vks.find(epoch);
  if (it == ps.vks.end()) return ErrVaultKeyMissing();
  return it->second;
}

Result<zvv1::Value> BatchValue(std::string_view body) {
  auto v = zvv1::CJSONParse(body);
  if (!v.ok()) return ErrCorruptState();
  return std::move(v).value();
}

}  // namespace

// ---- the batch ----

Result<AuditTip> AuditBatch::end() const {
  // A batch that starts at 10 and holds 3 entries ends at 10 + 3 - 1 = 12. The epoch comes from
  // the last entry's Kid tag.
  if (envelopes.empty()) return ErrCorruptState();
  auto epoch = zvv1::ParseEpochTag(envelopes.back().Kid);
  if (!epoch.ok()) return ErrCorruptState();
  AuditTip t;
  t.present = true;
  t.seq = start + static_cast<int64_t>(envelopes.size()) - 1;
  t.hash = hashes.back();
  t.epoch = *epoch;
  return t;
}

// True when the batch can go out unchanged after tip: same position, same previous hash, this
// device's checkpoint and the given key epoch on each entry. A batch without a checkpoint has an
// empty author and so does not fit this device.
bool AuditBatch::Fits(const AuditTip& tip, int64_t key_epoch, std::string_view device_id) const {
  if (start != tip.NextSeq() || prev != tip.Prev() || author != device_id) return false;
  auto tag = zvv1::EpochTag(key_epoch);
  if (!tag.ok()) return false;
  return std::all_of(envelopes.begin(), envelopes.end(),
                     [&](const zvv1::Envelope& env) { return env.Kid == *tag; });
}

// An estimate of the sealed size, not a measurement: an event of 300 bytes gives 2 * 300 + 256 =
// 856 and so the floor of 1024, one of 1000 bytes gives 2256.
Result<int64_t> AuditEntryBytes(const AuditEvent& ev) {
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes enc, zvv1::CJSON(zvv1::Value(ev.JsonValue())));
  return std::max<int64_t>(1024, 2 * static_cast<int64_t>(enc.size()) + 256);
}

// Keeps the order of the events, because callers count what was queued from the front. Five small
// events with max_events 2 give chunks of 2, 2 and 1. An event larger than the budget still gets a
// chunk of its own rather than being refused.
Result<std::vector<std::vector<AuditEvent>>> AuditChunks(const std::vector<AuditEvent>& events,
                                                         int64_t max_events, int64_t budget) {
  std::vector<std::vector<AuditEvent>> chunks;
  std::vector<AuditEvent> current;
  int64_t size = 0;
  for (const AuditEvent& ev : events) {
    ZV_ASSIGN_OR_RETURN(int64_t est, AuditEntryBytes(ev));
    if (!current.empty() &&
        (static_cast<int64_t>(current.size()) >= max_events || size + est > budget)) {
      chunks.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it is emptied before it is filled again.
      current.clear();
      size = 0;
    }
    current.push_back(ev);
    size += est;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

int64_t AuditBudget(const ServerLimits& limits) {
  return std::min(limits.request_body_max_bytes, kOutboxBodyCap);
}

// Rebuilds the batch from a row's body. The entry hashes are not taken from the body but computed
// from the envelopes, and these values are what end, CompleteLoggedAuditRows and OpenAuditBatch
// work with.
Result<AuditBatch> ParseAuditBatch(std::string_view body) {
  ZV_ASSIGN_OR_RETURN(zvv1::Value v, BatchValue(body));
  if (!v.is_object()) return ErrCorruptState();
  const zvv1::Value* start = v.Find("start_seq");
  const zvv1::Value* prev = v.Find("prev");
  const zvv1::Value* entries = v.Find("entries");
  const zvv1::Value* cp = v.Find("checkpoint");
  if (start == nullptr || !start->is_int() || prev == nullptr || !prev->is_string() ||
      entries == nullptr || !entries->is_array() || entries->as_array().empty()) {
    return ErrCorruptState();
  }
  AuditBatch b;
  b.start = start->as_int();
  b.prev = prev->as_string();
  if (cp != nullptr) {
    const zvv1::Value* author = cp->Find("author");
    if (!cp->is_object() || author == nullptr || !author->is_string()) return ErrCorruptState();
    b.author = author->as_string();
  }
  for (const zvv1::Value& raw : entries->as_array()) {
    auto env = zvv1::ParseEnvelopeAs(raw, "envelope");
    if (!env.ok()) return ErrCorruptState();
    auto hash = zvv1::AuditEntryHash(*env);
    if (!hash.ok()) return ErrCorruptState();
    b.envelopes.push_back(std::move(env).value());
    b.hashes.push_back(std::move(hash).value());
  }
  return b;
}

// Seals events as one batch behind tip, under the current key epoch. With tip at seq 9 and three
// events the entries take 10 to 12, start_seq is 10 and the signed checkpoint names 12 and its
// hash. An empty event list is refused.
Result<SealedAudit> SealAuditRow(Engine& e, const PullState& ps, const AuditTip& tip,
                                 const std::vector<AuditEvent>& events) {
  const int64_t epoch = ps.mv.state.KeyEpoch;
  ZV_ASSIGN_OR_RETURN(std::string key, VaultKeyOf(ps, epoch));
  std::optional<zvv1::AuditHead> head;
  if (tip.present) head = zvv1::AuditHead{tip.seq, tip.hash};
  zvv1::Array entries;
  for (const AuditEvent& ev : events) {
    ZV_ASSIGN_OR_RETURN(zvv1::AuditEntry entry,
                        zvv1::AppendAuditEntry(key, e.cfg.VaultID, epoch, head,
                                               zvv1::Value(ev.JsonValue())));
    entries.push_back(entry.Env.JSONValue());
    head = zvv1::AuditHead{entry.Seq, entry.Hash};
  }
  if (!head || entries.empty()) return ErrCorruptState();
  zvv1::AuditCheckpoint cp;
  cp.VaultID = e.cfg.VaultID;
  cp.Seq = head->Seq;
  cp.Head = head->Head;
  cp.Author = e.cfg.DeviceID;
  cp.TS = e.NowMs();
  ZV_ASSIGN_OR_RETURN(zvv1::AuditCheckpoint signed_cp,
                      zvv1::SignAuditCheckpoint(e.dev.SignSeed, cp));
  zvv1::Object batch{{"start_seq", tip.NextSeq()},
                     {"prev", tip.Prev()},
                     {"entries", std::move(entries)},
                     {"checkpoint", signed_cp.JSONValue()}};
  ZV_ASSIGN_OR_RETURN(std::string body, zvv1::CJSONString(zvv1::Value(std::move(batch))));

  SealedAudit out;
  out.tip = AuditTip{true, head->Seq, head->Head, epoch};
  out.row.Kind = "audit";
  out.row.Method = "POST";
  out.row.Path = AuditPath(e);
  out.row.Body = std::move(body);
  // The key is stored with the row, so SendAuditRows repeats it when the same row is sent again.
  out.row.IdempotencyKey = "audit." + zvv1::RandomID();
  out.row.CreatedAtMS = e.NowMs();
  return out;
}

// Decrypts a batch so that ResealAudit can seal its events anew. The key is derived per entry,
// since rows queued before a key change carry an older epoch, whose vault key must still be held.
Result<std::vector<AuditEvent>> OpenAuditBatch(Engine& e, const PullState& ps,
                                               const AuditBatch& batch) {
  std::vector<AuditEvent> events;
  for (size_t i = 0; i < batch.envelopes.size(); ++i) {
    const zvv1::Envelope& env = batch.envelopes[i];
    auto epoch = zvv1::ParseEpochTag(env.Kid);
    if (!epoch.ok()) return ErrCorruptState();
    ZV_ASSIGN_OR_RETURN(std::string vault_key, VaultKeyOf(ps, *epoch));
    ZV_ASSIGN_OR_RETURN(zvv1::Bytes key, zvv1::DeriveAuditKey(vault_key, e.cfg.VaultID, *epoch));
    // Seq and previous hash are part of the authenticated data, so they must be those used at
    // sealing. With start 10, entry i = 2 is opened with seq 12 and hashes[1].
    const std::string prev = i == 0 ? batch.prev : batch.hashes[i - 1];
    const int64_t seq = batch.start + static_cast<int64_t>(i);
    auto plain = zvv1::OpenParsedEnvelope(key, env, zvv1::AuditAAD(e.cfg.VaultID, *epoch, seq, prev));
    if (!plain.ok()) return ErrCorruptState();
    auto obj = zvv1::CJSONParse(*plain);
    if (!obj.ok() || !obj->is_object()) return ErrCorruptState();
    auto ev = ParseAuditEvent(obj->as_object());
    if (!ev.ok()) return ErrCorruptState();
    events.push_back(std::move(ev).value());
  }
  return events;
}

// ---- queueing ----

Result<std::vector<syncstate::OutboxRow>> PendingAuditRows(const ctx::Context& ctx,
                                                           syncstate::Tx& tx) {
  // Keeps the outbox order: EnqueueAuditPrefixTx takes the front as the oldest row and the back as
  // the newest.
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
  std::vector<syncstate::OutboxRow> audit;
  for (syncstate::OutboxRow& r : rows) {
    if (r.Kind == "audit") audit.push_back(std::move(r));
  }
  return audit;
}

// Queues as many events as fit and returns how many, counted from the front. Zero is also the
// answer for no events, a full queue or a quota refusal, so callers compare it with the number
// they passed.
Result<int64_t> EnqueueAuditPrefixTx(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                     const PullState& ps, const std::vector<AuditEvent>& events,
                                     bool strict, const ServerLimits& limits) {
  if (events.empty()) return int64_t{0};
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, PendingAuditRows(ctx, tx));
  const size_t capacity = strict ? kAuditRowsStrict : kAuditRowsOrdinary;
  if (rows.size() >= capacity) return int64_t{0};
  // While the vault refuses the oldest batch over quota, more batches
  // would only pile up behind it.
  if (!strict && !rows.empty() && rows.front().LastError == "quota_exceeded") return int64_t{0};

  // New batches must follow what is queued, not what the vault has confirmed; the stored tip
  // serves only when no row waits.
  AuditTip tip;
  if (!rows.empty()) {
    ZV_ASSIGN_OR_RETURN(AuditBatch newest, ParseAuditBatch(rows.back().Body));
    ZV_ASSIGN_OR_RETURN(tip, newest.end());
  } else {
    ZV_ASSIGN_OR_RETURN(tip, LoadAuditTip(ctx, tx));
  }
  ZV_ASSIGN_OR_RETURN(auto chunks, AuditChunks(events, std::max<int64_t>(1, limits.audit_batch_max),
                                               AuditBudget(limits)));
  size_t room = capacity - rows.size();
  // Strict is all or nothing. With room for 1 row and chunks of 3 and 2 events, strict queues
  // none, while the ordinary mode queues the first chunk and returns 3.
  if (strict && chunks.size() > room) return int64_t{0};
  int64_t queued = 0;
  for (const std::vector<AuditEvent>& chunk : chunks) {
    if (room == 0) break;
    ZV_ASSIGN_OR_RETURN(SealedAudit sealed, SealAuditRow(e, ps, tip, chunk));
    if (auto id = tx.EnqueueOutbox(ctx, sealed.row); !id.ok()) return id.error();
    tip = sealed.tip;
    queued += static_cast<int64_t>(chunk.size());
    --room;
  }
  return queued;
}

Result<bool> EnqueueAuditEventsTx(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                  const PullState& ps, const std::vector<AuditEvent>& events,
                                  bool strict, const ServerLimits& limits) {
  // When strict is false, a false result can also mean that a first part was queued, so passing
  // the same events again would log that part twice.
  ZV_ASSIGN_OR_RETURN(int64_t n, EnqueueAuditPrefixTx(ctx, tx, e, ps, events, strict, limits));
  return n == static_cast<int64_t>(events.size());
}

Result<bool> EnqueueAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                const std::vector<AuditEvent>& events,
                                const ServerLimits& limits) {
  if (events.empty()) return true;
  bool all = false;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(all, EnqueueAuditEventsTx(ctx, tx, e, ps, events, false, limits));
    return {};
  });
  if (err) return err;
  return all;
}

Error QueueAuditEventsChecked(const ctx::Context& ctx, Engine& e, const PullState& ps,
                              const std::vector<AuditEvent>& events, const ServerLimits& limits,
                              Report* report) {
  // All events are validated before the first is queued, so one bad event queues none. A backlog
  // is not an error: it is only noted in the report, and with a null report the caller does not
  // learn of it.
  for (const AuditEvent& ev : events) ZV_TRY_STATUS(ev.Validate());
  ZV_ASSIGN_OR_RETURN(bool all, EnqueueAuditEvents(ctx, e, ps, events, limits));
  if (!all && report != nullptr) report->Attention.push_back({"audit_backlog"});
  return {};
}

// ---- the rows against the stream ----

Error CompleteLoggedAuditRows(const ctx::Context& ctx, syncstate::Tx& tx,
                              const std::map<int64_t, std::string>& logged) {
  // A row whose entries are all in logged has been delivered and is completed; one with none stays
  // queued. For a batch 10 to 12 where only 10 and 11 match, matched is 2 of 3; a batch is posted
  // whole, so this raises the fork alarm.
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, PendingAuditRows(ctx, tx));
  for (const syncstate::OutboxRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(AuditBatch b, ParseAuditBatch(row.Body));
    size_t matched = 0;
    for (size_t j = 0; j < b.hashes.size(); ++j) {
      auto it = logged.find(b.start + static_cast<int64_t>(j));
      if (it != logged.end() && it->second == b.hashes[j]) ++matched;
    }
    if (matched == 0) continue;
    if (matched != b.hashes.size()) return alarm("fork");
    ZV_TRY_STATUS(tx.CompleteOutbox(ctx, row.ID));
  }
  return {};
}

Result<std::vector<syncstate::OutboxRow>> ResealAudit(const ctx::Context& ctx, Engine& e,
                                                      const PullState& ps, const AuditTip& from) {
  std::vector<syncstate::OutboxRow> after;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, PendingAuditRows(ctx, tx));
    // Follows the chain row by row. Resealing one row gives it a new last hash, so the rows after
    // it, which name the old one, no longer fit and are resealed too.
    AuditTip tip = from;
    for (const syncstate::OutboxRow& row : rows) {
      ZV_ASSIGN_OR_RETURN(AuditBatch b, ParseAuditBatch(row.Body));
      if (b.Fits(tip, ps.mv.state.KeyEpoch, e.cfg.DeviceID)) {
        ZV_ASSIGN_OR_RETURN(tip, b.end());
        continue;
      }
      ZV_ASSIGN_OR_RETURN(std::vector<AuditEvent> events, OpenAuditBatch(e, ps, b));
      ZV_ASSIGN_OR_RETURN(SealedAudit sealed, SealAuditRow(e, ps, tip, events));
      ZV_TRY_STATUS(tx.RebuildOutbox(ctx, row.ID, sealed.row));
      tip = sealed.tip;
    }
    // Read again so that the caller sends the rebuilt bodies and not the ones loaded above.
    ZV_ASSIGN_OR_RETURN(after, PendingAuditRows(ctx, tx));
    return {};
  });
  if (err) return err;
  return after;
}

Error SendAuditRows(const ctx::Context& ctx, Engine& e,
                    const std::vector<syncstate::OutboxRow>& rows) {
  for (const syncstate::OutboxRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(AuditBatch b, ParseAuditBatch(row.Body));
    ZV_ASSIGN_OR_RETURN(AuditTip end, b.end());
    auto resp = e.tr->Do(ctx, "POST", row.Path, row.Body, zvvhttp::kScopeWrite,
                         row.IdempotencyKey);
    if (!resp.ok()) {
      if (HasCode(resp.error(), "forbidden")) return ErrDeviceRemoved();
      if (HasCode(resp.error(), "rollback")) return alarm("fork");
      // A cancelled cycle still records why its send failed.
      const ctx::Context keep = ctx::WithoutCancel(ctx);
      // EnqueueAuditPrefixTx later looks at the oldest row's LastError for "quota_exceeded" before
      // it adds more rows.
      const std::string code = ErrorCodeOf(resp.error());
      (void)e.state->Update(keep, [&](syncstate::Tx& tx) {
        return tx.RecordOutboxAttempt(keep, row.ID, code);
      });
      return resp.error();
    }
    ZV_ASSIGN_OR_RETURN(json::Value answer, DecodeBody(resp->Body));
    const json::Value* head = answer.Get("head");
    int64_t seq = -1;
    const json::Value* seq_v = head != nullptr ? head->Get("seq") : nullptr;
    const json::Value* hash_v = head != nullptr ? head->Get("head") : nullptr;
    // The vault must report exactly the seq and hash computed from the local body; otherwise the
    // row stays queued and the alarm goes up.
    if (head == nullptr || !head->is_object() || seq_v == nullptr || !seq_v->GetInt64(&seq) ||
        hash_v == nullptr || !hash_v->is_string() || seq != end.seq ||
        hash_v->as_string() != end.hash) {
      return alarm("malformed");
    }
    // One transaction stores the tip and completes the row. If the row went first and the tip were
    // lost, the next batch would be sealed behind an outdated tip.
    ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(StoreAuditTip(ctx, tx, end));
      return tx.CompleteOutbox(ctx, row.ID);
    }));
  }
  return {};
}

Error RunAuditAppend(const ctx::Context& ctx, Engine& e, const PullState& ps,
                     const std::vector<AuditEvent>& events, const ServerLimits& limits,
                     Report* report) {
  // Queued before any network call, so the events are in the outbox even when reading or sending
  // fails.
  ZV_TRY_STATUS(QueueAuditEventsChecked(ctx, e, ps, events, limits, report));
  ZV_TRY_STATUS(e.Crash("after_audit_queue"));
  bool any = false;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto rows, PendingAuditRows(ctx, tx));
    any = !rows.empty();
    return {};
  }));
  if (!any) return {};
  Error last;
  // A conflict leads to reading the chain again and resealing behind the tip found then. Other
  // errors end the loop at once, and after the third conflict that error is returned with the
  // unsent rows still queued.
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    auto read = ReadAuditChain(ctx, e, ps, limits.audit_page_max);
    if (!read.ok()) return read.error();
    auto rows = ResealAudit(ctx, e, ps, read->tip);
    if (!rows.ok()) return rows.error();
    last = SendAuditRows(ctx, e, *rows);
    if (!last) return {};
    if (!HasCode(last, "conflict")) return last;
  }
  return last;
}

Error AppendAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                        const std::vector<AuditEvent>& events, const ServerLimits& limits) {
  Error err = RunAuditAppend(ctx, e, ps, events, limits);
  if (!err) return {};
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  // These come back as they are: errors that are no API answer, alarms, and the two codes named
  // here. Other refusals, a conflict left after the last round included, are wrapped so that both
  // ErrAuditUpdateRefused and the cause stay attached.
  if (api == nullptr || AsAlarmError(err) != nullptr || api->Code == "sync_disabled" ||
      api->Code == "unauthorized") {
    return err;
  }
  return Error::Wrapping(ErrAuditUpdateRefused().Message() + ": " + err.Message(),
                         {ErrAuditUpdateRefused(), err});
}

// ---- the cycle's seams ----

Error AppendAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                  const ServerLimits& limits) {
  // With no new events this only sends what is queued already.
  return AppendAuditEvents(ctx, e, ps, {}, limits);
}

Error QueueAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                       const std::vector<AuditEvent>& events, const ServerLimits& limits,
                       Report* report) {
  return QueueAuditEventsChecked(ctx, e, ps, events, limits, report);
}

Error QueueCycleAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                      const std::vector<AuditEvent>& events, const ServerLimits& limits,
                      Report* report) {
  for (const AuditEvent& ev : events) ZV_TRY_STATUS(ev.Validate());
  bool dropped = false;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // The relay's calls go out with the cycle's own events; a call still
    // running keeps its "started" row back until it ends.
    const std::function<bool(int64_t)> running = [&](int64_t seq) {
      std::lock_guard<std::mutex> l(e.relayLive.mu);
      return e.relayLive.calls.count(seq) > 0;
    };
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::RelayAuditRow> relay,
                        tx.RelayAuditRows(ctx, kRelayRowsPerCycle, running));
    std::vector<AuditEvent> all = events;
    std::vector<int64_t> relaySeqs;  // of the relay events in all, in order
    std::vector<int64_t> unusable;
    for (const syncstate::RelayAuditRow& row : relay) {
      AuditEvent call;
      call.Type = "mcp_call";
      call.Tool = row.Tool;
      call.ClientID = row.ClientID;
      call.Outcome = row.Outcome;
      call.DeviceID = e.cfg.DeviceID;
      call.TS = row.TSMS;
      // A row no event can carry would only come back every cycle.
      if (call.Validate()) {
        // Deleted with the queued rows below, even when nothing was queued.
        unusable.push_back(row.Seq);
        continue;
      }
      all.push_back(std::move(call));
      relaySeqs.push_back(row.Seq);
    }
    ZV_ASSIGN_OR_RETURN(int64_t queued, EnqueueAuditPrefixTx(ctx, tx, e, ps, all, false, limits));
    dropped = queued < static_cast<int64_t>(all.size());
    // The queued events are a prefix: exactly the relay rows inside it go.
    std::vector<int64_t> done = unusable;
    // Relay events follow the cycle's own in all, so the subtraction gives their share. With 4
    // cycle events, 3 relay rows and 6 queued, the first two relay rows go and the third waits for
    // another cycle. With 3 queued the difference is -1 and max makes it 0.
    const int64_t relayQueued = std::max<int64_t>(0, queued - static_cast<int64_t>(events.size()));
    done.insert(done.end(), relaySeqs.begin(), relaySeqs.begin() + relayQueued);
    if (done.empty()) return {};
    // Deleted in the transaction that queued them, so a call is neither lost nor logged twice.
    return tx.DeleteRelayAudit(ctx, done);
  });
  if (err) return err;
  if (dropped && report != nullptr) report->Attention.push_back({"audit_backlog"});
  return {};
}

}  // namespace zv::secretsync
