#include "secrets/secretsync/sealeddrain.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/payload.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

// ---- the name index and the store look-ups ----

namespace {

// Opens a head record; nullopt when it does not open (a key not held yet
// may open it later, so that answer is not kept).
Result<std::optional<Engine::OpenedHead>> OpenHead(const keystore::VaultKeys& vks,
                                                   const syncstate::ItemRow& row) {
  auto rec = ParseStoredRecord(row.HeadRecordJSON);
  if (!rec.ok()) return ErrCorruptState();
  auto payload = OpenRecord(vks, *rec);
  if (!payload.ok()) return std::optional<Engine::OpenedHead>();
  Engine::OpenedHead head;
  head.digest = row.HeadDigest;
  head.deleted = payload->Deleted;
  if (!head.deleted) {
    head.nfcName = secrets::NFC(payload->Name);
    head.kind = PayloadKind(payload->Meta);
    head.sensitivity = payload->Sensitivity;
  }
  wipe(payload->Value_);
  return std::optional<Engine::OpenedHead>(std::move(head));
}

}  // namespace

Result<SealedNames> SealedNameIndex(Engine& e, const detection& det,
                                    const keystore::VaultKeys& vks) {
  SealedNames out;
  std::lock_guard<std::mutex> hold(e.openedHeads.mu);
  auto& known = e.openedHeads.byItem;
  for (const auto& [id, row] : det.items) {
    if (row.Tombstone || !row.Quarantine.empty()) continue;
    auto it = known.find(id);
    if (it == known.end() || row.HeadDigest.empty() || it->second.digest != row.HeadDigest) {
      ZV_ASSIGN_OR_RETURN(std::optional<Engine::OpenedHead> opened, OpenHead(vks, row));
      if (!opened) continue;
      it = known.insert_or_assign(id, std::move(*opened)).first;
    }
    const Engine::OpenedHead& head = it->second;
    if (head.deleted) continue;
    SealedItem item;
    item.itemID = id;
    item.policy = row.Kind == "policy" || head.kind == "policy";
    item.sensitivity = head.sensitivity;
    out[head.nfcName].push_back(std::move(item));
  }
  return out;
}

const secrets::IndexSnapshotEntry* EntryByNfc(const detection& det, std::string_view nfc_name) {
  // An exact ref wins over another ref that only normalizes to the name.
  if (auto it = det.entries.find(std::string(nfc_name)); it != det.entries.end()) {
    return it->second;
  }
  for (const auto& [ref, entry] : det.entries) {
    if (secrets::NFC(ref) == nfc_name) return entry;
  }
  return nullptr;
}

bool UnpushedLocalCreate(const detection& det, std::string_view nfc_name) {
  const secrets::IndexSnapshotEntry* entry = EntryByNfc(det, nfc_name);
  if (entry == nullptr) return false;
  if (det.creates.count(entry->Ref) > 0) return true;
  auto mac = det.nameOf.find(entry->Ref);
  if (mac == det.nameOf.end()) return false;
  auto row = det.rows.find(mac->second);
  if (row == det.rows.end() || !row->second.LocalOnlyReason.empty()) return false;
  return !row->second.ItemID.empty() && det.pendingItems.count(row->second.ItemID) > 0;
}

bool NameWrittenSince(const detection& det, std::string_view nfc_name, int64_t store_seq) {
  if (store_seq <= 0) return false;
  for (const auto& [ref, entry] : det.entries) {
    if (entry->Seq > store_seq && secrets::NFC(ref) == nfc_name) return true;
  }
  for (const secrets::DeletedRef& d : det.snap->Deleted) {
    if (d.Seq > store_seq && secrets::NFC(d.Ref) == nfc_name) return true;
  }
  return false;
}

namespace {

bool HasSurroundingSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

}  // namespace

std::string RemoteCreateRefusal(const detection& det, std::string_view raw_name,
                                std::string_view nfc_name) {
  if (!ValidItemName(raw_name) || HasSurroundingSpace(raw_name)) return "invalid_name";
  if (EntryByNfc(det, nfc_name) != nullptr) return "local_entry";
  return "";
}

bool StoreRefusal(const Error& err) {
  return errors::Is(err, secrets::ErrInvalidRef()) || errors::Is(err, secrets::ErrValueTooLarge());
}

std::string UsableRefOf(const detection& det, const std::string& item_id) {
  auto row = det.rowByItem.find(item_id);
  if (row == det.rowByItem.end() || !row->second.LocalOnlyReason.empty() ||
      row->second.ValueMAC == kZeroMAC) {
    return "";
  }
  auto ref = det.refByName.find(row->second.NameMAC);
  if (ref == det.refByName.end() || det.entries.count(ref->second) == 0) return "";
  return ref->second;
}

int64_t SyncedRowCount(const detection& det) {
  int64_t n = 0;
  for (const auto& [mac, row] : det.rows) {
    if (row.LocalOnlyReason.empty() && row.ValueMAC != kZeroMAC) ++n;
  }
  return n;
}

int64_t LocalDeletions(const detection& det) {
  return std::count_if(det.changes.begin(), det.changes.end(),
                       [](const LocalChange& c) { return c.tombstone; });
}

// ---- the drain ----

namespace {

constexpr int kMaxSealedPages = 20;

// One drain's working state.
struct DrainRun {
  Engine& e;
  detection& det;
  const PullState& ps;  // NOLINT(readability-identifier-naming)
  const ServerLimits& limits;  // NOLINT(readability-identifier-naming)
  int64_t now = 0;
  std::set<std::string> seen;
  std::set<std::string> taken;
  std::optional<SealedNames> index;  // NOLINT(readability-identifier-naming)
  sealedDrain out;

  // Formerly `lookup`.
  Result<const std::vector<SealedItem>*> ItemsNamed(const std::string& nfc) {
    if (!index) {
      ZV_ASSIGN_OR_RETURN(SealedNames built, SealedNameIndex(e, det, ps.vks));
      index = std::move(built);
    }
    static const std::vector<SealedItem> kNone;
    auto it = index->find(nfc);
    return it == index->end() ? &kNone : &it->second;
  }
};

// Whether the store already holds the operation's effect.
Result<bool> StoreHolds(const ctx::Context& ctx, DrainRun& run, const SealedHandling& h,
                        const secrets::IndexSnapshotEntry* entry) {
  if (h.op.Plain.Op == "delete") return entry == nullptr;
  if (entry == nullptr || entry->Creator != "remote-mcp") return false;
  if (auto it = run.det.values.find(entry->Ref); it != run.det.values.end()) {
    return it->second == h.op.Plain.Value_;
  }
  auto read = run.e.store->ReadValues(ctx, {entry->Ref});
  if (!read.ok()) {
    return Errorf("secretsync: read a secret a sealed write may have set: {}", read.error());
  }
  std::map<std::string, std::string> values = std::move(read).value();
  bool same = false;
  if (auto it = values.find(entry->Ref); it != values.end()) same = it->second == h.op.Plain.Value_;
  for (auto& [ref, v] : values) wipe(v);
  return same;
}

// Settles an intent an interrupted cycle recorded, from what the store
// shows; never writes.
Error RecoverSealedIntent(const ctx::Context& ctx, DrainRun& run, SealedHandling& h,
                          const syncstate::SealedHandledRow& intent, const std::string& nfc,
                          const std::vector<SealedItem>& items) {
  h.itemID = intent.ItemID;
  const secrets::IndexSnapshotEntry* entry = EntryByNfc(run.det, nfc);
  if (entry != nullptr) h.ref = entry->Ref;
  ZV_ASSIGN_OR_RETURN(bool held, StoreHolds(ctx, run, h, entry));
  if (held) {
    if (h.op.Plain.Op == "set" && h.op.Plain.Sensitivity == "high") {
      h.raise = !(items.size() == 1 && items[0].sensitivity == "high");
    }
    return {};
  }
  if (NameWrittenSince(run.det, nfc, intent.StoreSeq)) {
    h.reason = "superseded";
    return {};
  }
  h.outcome = "refused";
  h.reason = "interrupted";
  h.itemID.clear();
  return {};
}

void Refuse(SealedHandling& h, std::string reason) {
  h.outcome = "refused";
  h.reason = std::move(reason);
}

// The epoch lies beyond every key this device holds: another device may
// already hold it, so the operation waits instead of being refused.
bool EpochAhead(const keystore::VaultKeys& vks, int64_t epoch) {
  return vks.empty() || epoch > vks.rbegin()->first;
}

// Decides one queue entry; none when it is deferred (or skipped).
Result<std::optional<SealedHandling>> Decide(const ctx::Context& ctx, DrainRun& run,
                                             const zvv1::Value& raw) {
  auto parsed = zvv1::ParseSealedOp(raw);
  if (!parsed.ok()) return std::optional<SealedHandling>{};
  const std::string id = parsed->SealedID;
  if (!run.seen.insert(id).second) return std::optional<SealedHandling>{};
  auto defer = [&]() -> std::optional<SealedHandling> {
    run.seen.erase(id);
    return std::nullopt;
  };
  SealedHandling h;
  h.op.Sealed = *parsed;
  auto key = run.ps.vks.find(parsed->KeyEpoch);
  if (key == run.ps.vks.end()) {
    if (EpochAhead(run.ps.vks, parsed->KeyEpoch)) return defer();
    Refuse(h, "unreadable");
    return std::optional<SealedHandling>(std::move(h));
  }
  ZV_ASSIGN_OR_RETURN(zvv1::SealKeyPair pair,
                      zvv1::DeriveSealKeyPair(key->second, run.e.cfg.VaultID, parsed->KeyEpoch));
  WipeOnExit wipePair{{&pair.Secret}};
  auto opened = zvv1::OpenSealedOp(pair.Secret, raw, run.e.cfg.VaultID);
  if (!opened.ok()) {
    Refuse(h, "unreadable");
    return std::optional<SealedHandling>(std::move(h));
  }
  h.op = std::move(opened).value();
  h.opened = true;
  std::optional<syncstate::SealedHandledRow> row;
  ZV_TRY_STATUS(run.e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(row, tx.SealedHandled(ctx, id));
    return {};
  }));
  const bool pending = row && row->Outcome == "pending";
  const bool handled = row && !pending;
  // The operation's origin is its sender's claim; what the device accepts
  // is decided below against its own synced items and store.
  const zvv1::SealedGrantTest anyOrigin = [](const zvv1::SealedOrigin&, std::string_view,
                                             std::string_view) { return true; };
  Status check = zvv1::CheckSealedDrain(
      run.e.cfg.Account, run.now, run.limits.sealed_ttl_s,
      [&](std::string_view) { return handled; }, anyOrigin, h.op);
  if (check) {
    const std::string code = zvv1::CodeOf(check);
    if (code == zvv1::kConflict) {
      h.outcome = row->Outcome;
      h.reason = "already_handled";
      h.itemID = row->ItemID;
      h.replayed = true;
      return std::optional<SealedHandling>(std::move(h));
    }
    if (code == zvv1::kForbidden) {
      Refuse(h, "other_account");
      return std::optional<SealedHandling>(std::move(h));
    }
    if (code == zvv1::kBadRequest) {
      Refuse(h, "out_of_window");
      return std::optional<SealedHandling>(std::move(h));
    }
    return check;
  }
  const std::string nfc = secrets::NFC(h.op.Plain.Name);
  if (run.taken.count(nfc) > 0) return defer();
  ZV_ASSIGN_OR_RETURN(const std::vector<SealedItem>* items, run.ItemsNamed(nfc));
  h.outcome = "applied";
  if (pending) {
    run.taken.insert(nfc);
    ZV_TRY_STATUS(RecoverSealedIntent(ctx, run, h, *row, nfc, *items));
    return std::optional<SealedHandling>(std::move(h));
  }
  const bool isDelete = h.op.Plain.Op == "delete";
  if (items->empty() && UnpushedLocalCreate(run.det, nfc)) return defer();
  if (items->size() >= 2) {
    Refuse(h, "ambiguous_name");
  } else if (items->size() == 1 && (*items)[0].policy) {
    Refuse(h, "policy_item");
  } else if (items->empty() && isDelete) {
    Refuse(h, "no_such_item");
  } else if (items->empty()) {
    run.taken.insert(nfc);
    if (std::string why = RemoteCreateRefusal(run.det, h.op.Plain.Name, nfc); !why.empty()) {
      Refuse(h, std::move(why));
    } else {
      h.act = "set";
      h.ref = h.op.Plain.Name;
      h.value = h.op.Plain.Value_;
      h.raise = h.op.Plain.Sensitivity == "high";
    }
  } else {
    const SealedItem& item = (*items)[0];
    if (run.det.changedItems.count(item.itemID) > 0) return defer();
    run.taken.insert(nfc);
    const std::string ref = UsableRefOf(run.det, item.itemID);
    if (ref.empty()) {
      Refuse(h, "not_applied");
    } else {
      h.itemID = item.itemID;
      h.ref = ref;
      h.act = isDelete ? "delete" : "set";
      if (!isDelete) {
        h.value = h.op.Plain.Value_;
        h.raise = h.op.Plain.Sensitivity == "high" && item.sensitivity != "high";
      }
    }
  }
  return std::optional<SealedHandling>(std::move(h));
}

// One page of the queue: each entry's seq and raw operation.
struct QueuePage {
  std::vector<std::pair<int64_t, zvv1::Value>> entries;  // op none: not protocol JSON
  std::vector<bool> parsed;
  std::optional<int64_t> next;
};

Result<QueuePage> FetchPage(const ctx::Context& ctx, DrainRun& run, int64_t cursor) {
  const std::string path = "/v1/vaults/" + run.e.cfg.VaultID + "/sealed?after=" +
                           std::to_string(cursor) + "&limit=" +
                           std::to_string(run.limits.sealed_page_max);
  ZV_ASSIGN_OR_RETURN(json::Value body, run.e.GetJson(ctx, path));
  auto malformed = [](std::string_view what) {
    return Errorf("{}: {}", zvvhttp::ErrMalformedResponse(), what);
  };
  const json::Value* list = body.Get("sealed");
  if (list == nullptr || !list->is_array()) return malformed("sealed queue without entries");
  QueuePage page;
  for (const json::Value& entry : list->as_array()) {
    const json::Value* seq = entry.Get("seq");
    const json::Value* op = entry.Get("op");
    int64_t n = 0;
    if (seq == nullptr || !seq->GetInt64(&n) || op == nullptr) {
      return malformed("sealed queue entry without seq or op");
    }
    auto value = zvv1::ParseJSON(json::Compact(*op));
    page.parsed.push_back(value.ok());
    page.entries.emplace_back(n, value.ok() ? std::move(value).value() : zvv1::Value());
  }
  const json::Value* next = body.Get("next");
  if (next != nullptr && !next->is_null()) {
    int64_t n = 0;
    if (!next->GetInt64(&n)) return malformed("sealed queue cursor is not an integer");
    page.next = n;
  }
  return page;
}

Error PageThrough(const ctx::Context& ctx, DrainRun& run) {
  int64_t cursor = 0;
  for (int i = 0; i < kMaxSealedPages; ++i) {
    ZV_ASSIGN_OR_RETURN(QueuePage page, FetchPage(ctx, run, cursor));
    for (size_t k = 0; k < page.entries.size(); ++k) {
      auto& [seq, raw] = page.entries[k];
      if (seq <= cursor) {
        return Errorf("{}: sealed queue out of order", zvvhttp::ErrMalformedResponse());
      }
      if (page.parsed[k]) {
        ZV_ASSIGN_OR_RETURN(std::optional<SealedHandling> h, Decide(ctx, run, raw));
        if (h) run.out.handled.push_back(std::move(*h));
      }
      cursor = seq;
    }
    if (!page.next || page.entries.empty()) return {};
    if (*page.next < cursor) {
      return Errorf("{}: sealed queue cursor went back", zvvhttp::ErrMalformedResponse());
    }
    cursor = *page.next;
  }
  return {};
}

void HoldMassDeletes(DrainRun& run, const SyncOptions& opts) {
  auto isDelete = [](const SealedHandling& h) { return h.act == "delete"; };
  const int64_t deletes = std::count_if(run.out.handled.begin(), run.out.handled.end(), isDelete);
  if (deletes == 0 || opts.AllowMassDelete) return;
  if (deletes + LocalDeletions(run.det) <= MassDeleteLimit(SyncedRowCount(run.det))) return;
  std::erase_if(run.out.handled, isDelete);
  run.out.heldDeletes = true;
}

Error RecordSealedIntents(const ctx::Context& ctx, DrainRun& run) {
  auto acts = [](const SealedHandling& h) { return !h.act.empty(); };
  if (std::none_of(run.out.handled.begin(), run.out.handled.end(), acts)) return {};
  auto snap = run.e.store->Snapshot(ctx);
  if (!snap.ok()) {
    return Errorf("secretsync: read the store index before a sealed write: {}", snap.error());
  }
  const int64_t storeSeq = std::max<int64_t>(0, snap->Seq);
  return run.e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    for (const SealedHandling& h : run.out.handled) {
      if (!acts(h)) continue;
      syncstate::SealedHandledRow row;
      row.SealedID = h.op.Sealed.SealedID;
      row.TSMS = std::max<int64_t>(0, h.op.Sealed.TS);
      row.HandledAtMS = run.now;
      row.Outcome = "pending";
      row.ItemID = h.itemID;
      row.StoreSeq = storeSeq;
      ZV_TRY_STATUS(tx.MarkSealedPending(ctx, row));
    }
    return {};
  });
}

Error ApplyOne(const ctx::Context& ctx, DrainRun& run, SealedHandling& h) {
  WipeOnExit wipeValue{{&h.value}};
  const std::string act = std::exchange(h.act, "");
  if (act == "set") {
    Error err = run.e.store->Set(ctx, h.ref, h.value, "remote-mcp");
    if (err && StoreRefusal(err)) {
      Refuse(h, "store_refused");
      h.itemID.clear();
      h.raise = false;
      return {};
    }
    if (err) return Errorf("secretsync: apply a sealed write: {}", err);
    run.out.wrote = true;
  } else if (act == "delete") {
    Error err = run.e.store->Delete(ctx, h.ref);
    if (err && !errors::Is(err, secrets::ErrRefNotFound())) {
      return Errorf("secretsync: apply a sealed delete: {}", err);
    }
    run.out.wrote = true;
  }
  if (h.outcome == "applied" && h.raise && !h.ref.empty()) run.out.raise.insert(h.ref);
  return {};
}

Error ApplySealed(const ctx::Context& ctx, DrainRun& run) {
  for (SealedHandling& h : run.out.handled) ZV_TRY_STATUS(ApplyOne(ctx, run, h));
  return {};
}

}  // namespace

Result<sealedDrain> DrainSealed(const ctx::Context& ctx, Engine& e, detection& det,
                                const PullState& ps, const SyncOptions& opts,
                                const ServerLimits& limits) {
  DrainRun run{e, det, ps, limits};
  run.now = e.NowMs();
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    return tx.PruneSealedHandled(ctx, run.now, limits.sealed_ttl_s * 1000).error();
  }));
  // A failure on any way out still wipes the values decided so far.
  struct WipeAll {
    sealedDrain& d;
    ~WipeAll() {
      for (SealedHandling& h : d.handled) {
        wipe(h.value);
        wipe(h.op.Plain.Value_);
      }
    }
  } wiper{run.out};
  ZV_TRY_STATUS(PageThrough(ctx, run));
  HoldMassDeletes(run, opts);
  ZV_TRY_STATUS(RecordSealedIntents(ctx, run));
  ZV_TRY_STATUS(e.Crash("after_sealed_intents"));
  ZV_TRY_STATUS(ApplySealed(ctx, run));
  return std::move(run.out);
}

// ---- finishing: final rows, audit events, acknowledgements ----

namespace {

bool PrintableClientId(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Error AckSealed(const ctx::Context& ctx, Engine& e, const SealedHandling& h) {
  if (zvv1::ValidateID(h.op.Sealed.SealedID)) return {};
  zvv1::Object body{{"outcome", h.outcome}};
  ZV_ASSIGN_OR_RETURN(std::string doc, zvv1::CJSONString(zvv1::Value(body)));
  const std::string path =
      "/v1/vaults/" + e.cfg.VaultID + "/sealed/" + h.op.Sealed.SealedID + "/ack";
  auto r = e.tr->Do(ctx, "POST", path, doc, "vault:write", "sealedack." + zvv1::RandomID());
  if (!r.ok() && !HasCode(r.error(), "not_found")) return r.error();
  return {};
}

}  // namespace

Error FinishSealed(const ctx::Context& ctx, Engine& e, const PullState& ps,
                   const sealedDrain& drain, Report& report, const ServerLimits& limits) {
  if (drain.handled.empty()) return {};
  const int64_t now = e.NowMs();
  std::vector<std::string> items(drain.handled.size());
  std::vector<AuditEvent> events;
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    events.clear();
    for (size_t i = 0; i < drain.handled.size(); ++i) {
      const SealedHandling& h = drain.handled[i];
      items[i] = h.itemID;
      if (h.replayed) continue;
      if (h.outcome == "applied" && h.itemID.empty() && !h.ref.empty()) {
        ZV_ASSIGN_OR_RETURN(std::string mac, NameMacOf(e, h.ref));
        ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> row,
                            tx.LocalMapByName(ctx, mac));
        if (row) items[i] = row->ItemID;
      }
      if (!h.opened) continue;
      syncstate::SealedHandledRow row;
      row.SealedID = h.op.Sealed.SealedID;
      row.TSMS = std::max<int64_t>(0, h.op.Sealed.TS);
      row.HandledAtMS = now;
      row.Outcome = h.outcome;
      row.ItemID = items[i];
      ZV_TRY_STATUS(tx.MarkSealedHandled(ctx, row));
      if (!PrintableClientId(h.op.Sealed.Origin.ClientID)) continue;
      AuditEvent ev;
      ev.Type = h.outcome == "applied" ? "sealed_applied" : "sealed_refused";
      if (h.outcome == "applied") ev.ItemID = items[i];
      ev.SealedID = h.op.Sealed.SealedID;
      ev.ClientID = h.op.Sealed.Origin.ClientID;
      ev.DeviceID = e.cfg.DeviceID;
      ev.TS = now;
      events.push_back(std::move(ev));
    }
    return {};
  }));
  ZV_TRY_STATUS(QueueAuditEvents(ctx, e, ps, events, limits, &report));
  for (size_t i = 0; i < drain.handled.size(); ++i) {
    const SealedHandling& h = drain.handled[i];
    SealedResult r;
    r.SealedID = h.op.Sealed.SealedID;
    if (h.opened) r.ClientID = h.op.Sealed.Origin.ClientID;
    r.Outcome = h.outcome;
    r.ItemID = items[i];
    r.Reason = h.reason;
    report.Sealed.push_back(std::move(r));
    Error err = AckSealed(ctx, e, h);
    if (err && !IsTransient(err)) return err;
  }
  return {};
}

}  // namespace zv::secretsync
