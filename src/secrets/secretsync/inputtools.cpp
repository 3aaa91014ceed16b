/*
 * Lets a person type a secret on another device and have it stored here. RequestInput checks that
 * the write would be allowed, creates a key pair, keeps the secret half in memory and returns the
 * public half. InputDeliver takes that key, opens the sealed value, writes it to the store and
 * runs a sync cycle whose receipt is the answer. If the key is already gone, the engine's held
 * record decides whether the push can be finished. EngineSyncer guards single engine calls with
 * mu_; writeMu covers a whole write, and inputMu_ guards the keys in memory.
 */
#include "secrets/secretsync/inputtools.h"

#include <chrono>

#include "base/errors/error.h"
#include "secrets/secrets/errors.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/relaywrite.h"
#include "secrets/secretsync/runtools.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"

namespace zv::secretsync {

// ---- the engine seen by the tools ----

Error EngineSyncer::CheckWrite(const ctx::Context& ctx, const std::string& name, bool is_delete,
                               int64_t deletes) {
  // mu_ is held for one call only. A sequence such as check, write and cycle is kept together by
  // the writeMu of the tools.
  std::lock_guard<std::mutex> l(mu_);
  return CheckRelayWrite(ctx, e_, name, is_delete, deletes, allowMassDelete_);
}

Result<Report> EngineSyncer::Cycle(const ctx::Context& ctx, const std::vector<std::string>& raise,
                                   const std::optional<InputRequestPush>& input) {
  std::lock_guard<std::mutex> l(mu_);
  SyncOptions opts;
  // The same setting is used by CheckWrite, so the check and the push judge deletions alike.
  opts.AllowMassDelete = allowMassDelete_;
  opts.RaiseSensitivity = raise;
  opts.InputRequest = input;
  Report r;
  ZV_TRY_STATUS(e_.SyncOnce(ctx, opts, r));
  return r;
}

Error EngineSyncer::DropInput(const ctx::Context& ctx, const std::string& request_id) {
  std::lock_guard<std::mutex> l(mu_);
  return DropInputRequest(ctx, e_, request_id);
}

Error EngineSyncer::HoldInput(const ctx::Context& ctx, const InputRequestPush& push) {
  std::lock_guard<std::mutex> l(mu_);
  return HoldInputRequest(ctx, e_, push.Ref, push.RequestID, push.ExpiresAt);
}

Result<std::pair<bool, std::string>> EngineSyncer::InputHeld(const ctx::Context& ctx,
                                                             const std::string& request_id) {
  std::lock_guard<std::mutex> l(mu_);
  return InputRequestHeld(ctx, e_, request_id);
}

Result<SyncedItem> EngineSyncer::Synced(const ctx::Context& ctx, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return ReadSyncedItem(ctx, e_, name);
}

// ---- the tools ----

namespace {

// A missing argument and one of another type both read as empty.
std::string text(const zvv1::Object& args, const std::string& key) {
  auto it = args.find(key);
  return it != args.end() && it->second.is_string() ? it->second.as_string() : "";
}

Result<zvv1::Object> stored(const std::string& receipt) {
  return zvv1::Object{{"status", "stored"}, {"receipt", receipt}};
}

}  // namespace

// Wipes the keys whose requests were never delivered.
RelayInputTools::~RelayInputTools() {
  std::lock_guard<std::mutex> l(inputMu_);
  for (auto& [id, k] : held_) wipe(k.secret);
}

int64_t RelayInputTools::NowMs() const {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A key past its expiry can never be delivered; it goes at the next look.
void RelayInputTools::DropExpiredLocked(int64_t at) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.ctx.ExpiresAt <= at) {
      wipe(it->second.secret);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

// Removing the key under the lock makes it single-use: of two deliveries at once, one gets the key
// and the other goes to RetryInput.
std::optional<RelayInputTools::InputKey> RelayInputTools::Take(const std::string& request_id) {
  std::lock_guard<std::mutex> l(inputMu_);
  auto it = held_.find(request_id);
  if (it == held_.end()) return std::nullopt;
  InputKey k = std::move(it->second);
  held_.erase(it);
  return k;
}

Result<zvv1::Object> RelayInputTools::RequestInput(const ctx::Context& ctx,
                                                   const zvv1::Object& args,
                                                   const std::string& vault_id) {
  const std::string id = text(args, "request_id");
  const std::string name = text(args, "name");
  const std::string op = text(args, "operation");
  int64_t expires = 0;
  // Without an integer expires_at the value stays 0, which is answered as expired below.
  if (auto it = args.find("expires_at"); it != args.end() && it->second.is_int()) {
    expires = it->second.as_int();
  }
  const int64_t at = NowMs();
  size_t count = 0;
  bool open = false;
  {
    std::lock_guard<std::mutex> l(inputMu_);
    DropExpiredLocked(at);
    open = held_.count(id) > 0;
    count = held_.size();
  }
  if (open) return NewToolError("invalid_args");
  // An id can be held by the engine after its key here was taken, so both places are checked
  // before it counts as new.
  ZV_ASSIGN_OR_RETURN(auto engineHeld, sync->InputHeld(ctx, id));
  if (engineHeld.first) return NewToolError("invalid_args");
  if (expires <= at) return NewToolError("expired");
  if (count >= kMaxKeys) return NewToolError("denied");
  int64_t done = 0;
  {
    std::lock_guard<std::mutex> l(*writeMu);
    done = deletes != nullptr ? *deletes : 0;
  }
  // Checked before a key is made, so nobody is asked for a value whose write is already known to
  // be refused. Only a refusal becomes "denied"; other errors are passed on.
  if (Error err = sync->CheckWrite(ctx, name, false, done)) {
    if (AsRelayWriteRefusal(err) != nullptr) return NewToolError("denied");
    return err;
  }
  auto existing = store->Describe(ctx, name);
  if (!existing.ok() && !errors::Is(existing.error(), secrets::ErrRefNotFound())) {
    return existing.error();
  }
  // "create" needs the name to be free, any other operation needs it to exist. Create on an
  // existing name compares true with true, an update of a missing one false with false, and both
  // are conflicts.
  if ((op == "create") == existing.ok()) return NewToolError("conflict");
  auto pair = zvv1::GenerateInputKeyPair();
  if (!pair.ok()) return NewToolError("internal");
  InputKey key;
  key.ctx.RequestID = id;
  key.ctx.VaultID = vault_id;
  key.ctx.Account = account;
  key.ctx.DeviceID = deviceID;
  key.ctx.Name = name;
  key.ctx.Purpose = text(args, "purpose");
  key.ctx.Operation = op;
  key.ctx.ExpiresAt = expires;
  key.sensitivity = text(args, "sensitivity");
  key.secret = std::move(pair->Secret);
  {
    // inputMu_ was released during the checks, so the id and the limit are tested again together
    // with the insert.
    std::lock_guard<std::mutex> l(inputMu_);
    // A concurrent request may have taken the id or the last slot.
    if (held_.count(id) > 0 || held_.size() >= kMaxKeys) {
      const bool taken = held_.count(id) > 0;
      wipe(key.secret);
      return NewToolError(taken ? "invalid_args" : "denied");
    }
    held_.emplace(id, std::move(key));
  }
  return zvv1::Object{{"request_id", id}, {"input_pub", zvv1::B64Encode(pair->Public)}};
}

Result<zvv1::Object> RelayInputTools::InputDeliver(const ctx::Context& ctx,
                                                   const zvv1::Object& args) {
  const std::string id = text(args, "request_id");
  // The key is spent even if a later step fails: after a failed open, the same request cannot be
  // opened again.
  std::optional<InputKey> key = Take(id);
  if (!key) return RetryInput(ctx, id);
  WipeOnExit wipeKey{{&key->secret}};
  // Take does not look at the expiry, so a key that ran out while waiting is caught here.
  if (NowMs() >= key->ctx.ExpiresAt) return NewToolError("expired");
  auto sealed = args.find("sealed");
  if (sealed == args.end()) return NewToolError("invalid_args");
  auto opened = zvv1::OpenInput(key->secret, sealed->second, key->ctx);
  // Wiped as soon as it has been used, so it is not kept through the write and the sync; wipeKey
  // covers the earlier returns.
  wipe(key->secret);
  if (!opened.ok()) {
    return NewToolError(zvv1::CodeOf(opened.error()) == zvv1::kDecryptFailed ? "decrypt_failed"
                                                                          : "invalid_args");
  }
  std::string value = std::move(opened->Value_);
  WipeOnExit wipeValue{{&value}};
  // The sensitivity sent with the value wins; an empty one falls back to that of the request.
  const std::string sensitivity = opened->Sensitivity.empty() ? key->sensitivity
                                                              : opened->Sensitivity;
  return WriteInput(ctx, value, sensitivity == "high", key->ctx);
}

Result<Report> RelayInputTools::CompleteInput(const ctx::Context& ctx,
                                              const std::vector<std::string>& raise,
                                              const InputRequestPush& push) {
  auto r = sync->Cycle(ctx, raise, push);
  // One more attempt, unless the context has ended. After a second failure the request is still
  // held, so a repeated delivery can finish it through RetryInput.
  if (!r.ok() && !ctx.Done()) r = sync->Cycle(ctx, raise, push);
  if (!r.ok()) return NewToolError("internal");
  return r;
}

Result<zvv1::Object> RelayInputTools::WriteInput(const ctx::Context& ctx, std::string& value,
                                                 bool high, const zvv1::InputSealContext& sc) {
  std::lock_guard<std::mutex> l(*writeMu);
  // Checked again because time has passed since RequestInput, and the count of deletes may have
  // grown.
  ZV_TRY_STATUS(sync->CheckWrite(ctx, sc.Name, false, deletes != nullptr ? *deletes : 0));
  ZV_ASSIGN_OR_RETURN(SyncedItem before, sync->Synced(ctx, sc.Name));
  const InputRequestPush push{sc.Name, sc.RequestID, sc.ExpiresAt};
  // Held before the value is written, so the push that carries the value can be tied to the
  // request, and a stop after Set leaves a record to resume from.
  if (sync->HoldInput(ctx, push)) return NewToolError("internal");
  // The drop runs without cancellation, since a cancelled context may be the very reason Set
  // failed.
  if (Error err = store->Set(ctx, sc.Name, value, creator)) {
    // A request whose value never landed must not stay held.
    (void)sync->DropInput(ctx::WithoutCancel(ctx), sc.RequestID);
    return err;
  }
  std::vector<std::string> raise;
  // Sensitivity is only ever raised here; an item already at "high" needs no change.
  if (high && before.Sensitivity != "high") raise.push_back(sc.Name);
  ZV_ASSIGN_OR_RETURN(Report report, CompleteInput(ctx, raise, push));
  ZV_ASSIGN_OR_RETURN(SyncedItem after, sync->Synced(ctx, sc.Name));
  // A conflict open before this write does not count, only a new one or one the cycle reports for
  // this name.
  bool conflict = after.Conflict && !before.Conflict;
  for (const Attention& a : report.Attention) conflict |= a.Code == "conflict" && a.Ref == sc.Name;
  // A receipt outranks a conflict: the value was accepted, so the answer is "stored" even if a
  // conflict opened too.
  if (!report.InputReceipt.empty()) return stored(report.InputReceipt);
  if (conflict) return NewToolError("conflict");
  return NewToolError("internal");
}

// Answers a delivery whose key is gone. An id the engine does not hold is not_found, a stored
// receipt is returned without a new cycle, and a request still waiting gets another push of the
// value already in the store.
Result<zvv1::Object> RelayInputTools::RetryInput(const ctx::Context& ctx,
                                                 const std::string& request_id) {
  std::lock_guard<std::mutex> l(*writeMu);
  auto held = sync->InputHeld(ctx, request_id);
  if (!held.ok()) return NewToolError("internal");
  if (!held->first) return NewToolError("not_found");
  if (!held->second.empty()) return stored(held->second);
  InputRequestPush push;
  // The id is enough, as the held record already has the MAC of the name and the expiry.
  push.RequestID = request_id;
  ZV_ASSIGN_OR_RETURN(Report report, CompleteInput(ctx, {}, push));
  if (!report.InputReceipt.empty()) return stored(report.InputReceipt);
  return NewToolError("internal");
}

}  // namespace zv::secretsync
