/*
 * Keeps the held input requests as one JSON object in a single meta value. Each operation reads
 * the whole set, which also filters out expired and unreadable entries, and the ones that change
 * it write the whole set back in the same Update transaction. A request is held first, then
 * matched to an outbox row, then settled with a receipt or dropped.
 */
#include "secrets/secretsync/inputrequests.h"

#include <utility>

#include "base/json/json.h"
#include "secrets/secretsync/engine.h"
#include "secrets/syncstate/macs.h"

namespace zv::secretsync {

namespace {

constexpr std::string_view kKey = "input_requests";

// An empty receipt means the value has not been pushed yet; a settled request keeps its receipt
// until it expires.
struct HeldRequest {
  std::string nameMAC;
  int64_t expiresAt = 0;
  std::string receipt;
};
using HeldSet = std::map<std::string, HeldRequest>;

// The held set without the requests expired at now_ms; entries that do not
// read as a request are dropped too, so a damaged value never blocks new
// requests.
Result<HeldSet> ReadHeld(const ctx::Context& ctx, syncstate::Tx& tx, int64_t now_ms,
                         bool* changed) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> raw, tx.MetaString(ctx, kKey));
  HeldSet out;
  // Nothing stored is an ordinary empty set, so changed stays as the caller set it.
  if (!raw || raw->empty()) return out;
  auto doc = json::Decode(*raw);
  if (!doc.ok() || !doc->is_object()) {
    *changed = true;
    return out;
  }
  for (const auto& [id, v] : doc->as_object()) {
    HeldRequest r;
    const json::Value* mac = v.Get("name_mac");
    const json::Value* exp = v.Get("expires_at");
    const json::Value* receipt = v.Get("receipt");
    // The receipt may be absent, but one that is present must be a string. GetInt64 fills
    // expiresAt as part of the check.
    if (!v.is_object() || mac == nullptr || !mac->is_string() || exp == nullptr ||
        !exp->GetInt64(&r.expiresAt) || (receipt != nullptr && !receipt->is_string())) {
      *changed = true;
      continue;
    }
    // The expiry itself is already too late: a request expiring at 1000 is dropped when now is
    // 1000.
    if (now_ms >= r.expiresAt) {
      *changed = true;
      continue;
    }
    r.nameMAC = mac->as_string();
    if (receipt != nullptr) r.receipt = receipt->as_string();
    out.emplace(id, std::move(r));
  }
  return out;
}

// Replaces the whole stored value, so held must be the full set from ReadHeld; a partial one would
// lose the other requests.
Error WriteHeld(const ctx::Context& ctx, syncstate::Tx& tx, const HeldSet& held) {
  json::Object o;
  for (const auto& [id, r] : held) {
    o.Set(id, json::Object{{"name_mac", r.nameMAC},
                           {"expires_at", r.expiresAt},
                           {"receipt", r.receipt}});
  }
  return tx.SetMetaString(ctx, kKey, json::Compact(json::Value(std::move(o))));
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrTooManyInputRequests, "secretsync: too many pending input requests")

Error HoldInputRequest(const ctx::Context& ctx, Engine& e, std::string_view name,
                       std::string_view request_id, int64_t expires_at_ms) {
  ZV_ASSIGN_OR_RETURN(std::string mac,
                      syncstate::LocalMac(e.dev.LSK, syncstate::kNameMACLabel, {name}));
  const int64_t now = e.NowMs();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    bool changed = false;
    ZV_ASSIGN_OR_RETURN(HeldSet held, ReadHeld(ctx, tx, now, &changed));
    // Checked before the limit, so holding the same id again succeeds even when the set is full.
    // The first name and expiry stand.
    if (held.count(std::string(request_id)) > 0) {
      return changed ? WriteHeld(ctx, tx, held) : Error();
    }
    // Expired requests are already gone from the count: 32 stored with one expired leaves 31, and
    // the new one fits.
    if (held.size() >= kMaxHeldInputRequests) return ErrTooManyInputRequests();
    held[std::string(request_id)] = HeldRequest{mac, expires_at_ms, ""};
    return WriteHeld(ctx, tx, held);
  });
}

Result<std::pair<bool, std::string>> InputRequestHeld(const ctx::Context& ctx, Engine& e,
                                                      std::string_view request_id) {
  std::pair<bool, std::string> out{false, ""};
  const int64_t now = e.NowMs();
  // Update and not View, because a lookup may have to save the set without its expired entries.
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    bool changed = false;
    ZV_ASSIGN_OR_RETURN(HeldSet held, ReadHeld(ctx, tx, now, &changed));
    if (auto it = held.find(std::string(request_id)); it != held.end()) {
      out = {true, it->second.receipt};
    }
    return changed ? WriteHeld(ctx, tx, held) : Error();
  });
  if (err) return err;
  return out;
}

Result<std::map<int64_t, std::string>> InputRequestRows(
    const ctx::Context& ctx, Engine& e, const std::vector<syncstate::OutboxRow>& rows) {
  std::map<int64_t, std::string> out;
  const int64_t now = e.NowMs();
  // A View cannot save the cleaned set, so changed is ignored; the dropped entries are still left
  // out of the result.
  Error err = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    bool changed = false;
    ZV_ASSIGN_OR_RETURN(HeldSet held, ReadHeld(ctx, tx, now, &changed));
    for (const auto& [id, r] : held) {
      if (!r.receipt.empty()) continue;
      ZV_ASSIGN_OR_RETURN(std::optional<syncstate::LocalMapRow> m,
                          tx.LocalMapByName(ctx, r.nameMAC));
      if (!m || m->ItemID.empty()) continue;
      const syncstate::OutboxRow* last = nullptr;
      // The last match in the given order wins: if rows 4 and 9 belong to the item, the request
      // goes to 9. Should two requests name the same secret, the one later in id order takes the
      // row.
      for (const syncstate::OutboxRow& row : rows) {
        if (row.ItemID == m->ItemID) last = &row;
      }
      if (last != nullptr) out[last->ID] = id;
    }
    return {};
  });
  if (err) return err;
  return out;
}

Error SettleInputRequest(const ctx::Context& ctx, Engine& e, std::string_view request_id,
                         std::string_view receipt) {
  const int64_t now = e.NowMs();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    bool changed = false;
    ZV_ASSIGN_OR_RETURN(HeldSet held, ReadHeld(ctx, tx, now, &changed));
    auto it = held.find(std::string(request_id));
    // Even when the id is unknown, a set that lost expired entries is saved.
    if (it == held.end()) return changed ? WriteHeld(ctx, tx, held) : Error();
    // A request with a receipt is kept, so a repeated delivery can be answered without pushing
    // again.
    if (receipt.empty()) {
      held.erase(it);
    } else {
      it->second.receipt = std::string(receipt);
    }
    return WriteHeld(ctx, tx, held);
  });
}

}  // namespace zv::secretsync
