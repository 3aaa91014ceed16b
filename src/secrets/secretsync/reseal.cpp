/*
 * Seals recovery bundles and brings them to the vault through the outbox. ResealBundle either
 * seals under the recovery key it was given or, without one, leaves the work to a recovery
 * rotation. A sealed bundle is queued in sync.db before it is sent, so a stop in between leaves a
 * row that a later FlushRecoveryRows sends. Older rows have to be flushed before a new seq is
 * chosen, because settling them can raise "highest_bundle_seq", from which NextBundleSeq counts.
 */
#include "secrets/secretsync/reseal.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/recoverykey.h"

namespace zv::secretsync {

namespace {

// The vault's answers to a bundle upload that say it holds another bundle
// seq than this one follows: settled by comparing bundles.
bool SettledByComparing(const Error& err) {
  return HasCode(err, "conflict") || HasCode(err, "rollback");
}

// Zeroes the key bytes but keeps the entries, so a lookup by epoch still succeeds on a wiped map.
void WipeKeys(std::map<int64_t, zvv1::Bytes>& keys) {
  for (auto& [epoch, key] : keys) wipe(key);
}

// Needs in.recoveryKey to be set, as it is dereferenced below; ResealBundle calls this on that
// path alone.
Result<int64_t> ResealWithKey(const ctx::Context& ctx, Engine& e, const PullState& ps,
                              const ResealInput& in) {
  // An older upload that was lost does not stop this one. It is completed either way, and the
  // bundle sealed below takes its own seq.
  if (Error err = FlushRecoveryRows(ctx, e); err && !errors::Is(err, ErrBundleReplaced())) {
    return err;
  }
  ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, OwnCheckpoint(ctx, e, ps));
  const zvv1::OpenedRecoveryBundle& b = in.bundle;
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys keys, BundleKeySet(ps, &b));
  ZV_ASSIGN_OR_RETURN(int64_t seq, NextBundleSeq(ctx, e, b.BundleSeq));
  ZV_ASSIGN_OR_RETURN(zvv1::RecoveryBundle sealed,
                      SealBundleFor(e, seq, keys, b.RecoverySignSecret, cp, in.password,
                                    *in.recoveryKey));
  // The membership_seq comes from the same checkpoint that is sealed into the bundle, so the
  // request and the bundle name one position.
  ZV_ASSIGN_OR_RETURN(std::string body,
                      zvv1::CJSONString(zvv1::Value(zvv1::Object{
                          {"bundle", sealed.JSONValue()}, {"membership_seq", cp.MembershipSeq}})));
  // The key prefix tells a later run that this upload follows a rekey (the
  // old bundle lacked the current epoch): a removal resumed from here still
  // owes its rekey report.
  const bool hadEpoch = b.VaultKeys.count(ps.mv.state.KeyEpoch) > 0;
  syncstate::OutboxRow row;
  row.Kind = std::string(kRecoveryRowKind);
  row.Method = "PUT";
  row.Path = "/v1/vaults/" + e.cfg.VaultID + "/recovery";
  row.Body = std::move(body);
  // The key is stored with the row, so a repeated send after a stop carries the same key as the
  // first.
  row.IdempotencyKey = std::string(hadEpoch ? kResealKeyPrefix : kResealRekeyKeyPrefix) + "." +
                       zvv1::RandomID();
  row.CreatedAtMS = e.NowMs();
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    auto id = tx.EnqueueOutbox(ctx, row);
    return id.ok() ? Error() : id.error();
  }));
  ZV_TRY_STATUS(e.Crash("after_bundle_queued"));
  // Here ErrBundleReplaced is passed on, unlike above: the older rows are settled, so the lost
  // upload would be the bundle just sealed.
  ZV_TRY_STATUS(FlushRecoveryRows(ctx, e));
  return seq;
}

}  // namespace

void WipeOpenedBundle(zvv1::OpenedRecoveryBundle& b) {
  WipeKeys(b.VaultKeys);
  wipe(b.RecoverySignSecret);
}

// Zeroes this object's own copies. The RemovalPlan they were copied from clears its fields in its
// own destructor.
ResealInput::~ResealInput() {
  wipe(password);
  if (recoveryKey) wipe(*recoveryKey);
  WipeOpenedBundle(bundle);
}

Error ResealBundle(const ctx::Context& ctx, Engine& e, Report& report, const PullState& ps,
             const ResealInput& in, ResealOutcome& out) {
  out = ResealOutcome{};
  if (in.recoveryKey) {
    ZV_ASSIGN_OR_RETURN(out.bundleSeq, ResealWithKey(ctx, e, ps, in));
    return {};
  }
  // The same prefix choice as in ResealWithKey, so that FlushQueuedBundles also recognizes a
  // queued rotation that follows a rekey.
  const bool hadEpoch = in.bundle.VaultKeys.count(ps.mv.state.KeyEpoch) > 0;
  // QueueRotation sets out.rotated through the reference, so the flag stays set when the send
  // below fails.
  ZV_TRY_STATUS(QueueRotation(ctx, e, ps, in.password, in.writeKit,
                              hadEpoch ? kResealKeyPrefix : kResealRekeyKeyPrefix, &in.bundle,
                              out.rotated));
  auto sent = SendRotation(ctx, e, report, in.limits);
  if (!sent.ok()) {
    // Dropped because another device's rotation or bundle came first: for
    // the removal that asked, that is the bundle replaced under it.
    if (errors::Is(sent.error(), ErrRecoveryRotationOutOfDate())) return ErrBundleReplaced();
    return sent.error();
  }
  out.bundleSeq = sent->bundleSeq;
  return {};
}

Error HandOutKit(Engine& e, std::string_view recovery_key, const KitWriter& write_kit) {
  // Calling an empty std::function would throw, so a missing writer is answered before the key is
  // encoded.
  if (!write_kit) return ErrKitNotWritten();
  ZV_ASSIGN_OR_RETURN(std::string text, zvv1::EncodeRecoveryKey(recovery_key));
  RecoveryKit kit{e.cfg.VaultID, e.cfg.DeviceID, e.cfg.Account, e.cfg.VaultOrigin,
                  std::move(text)};
  // The encoded key was moved into the kit, so that is the string to zero; this happens on leaving
  // the function, also when the writer fails.
  WipeOnExit wipeText{{&kit.RecoveryKey}};
  if (Error err = write_kit(kit)) return ErrKitNotWritten();
  return {};
}

Result<int64_t> NextBundleSeq(const ctx::Context& ctx, Engine& e, int64_t opened_seq) {
  int64_t highest = 0;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "highest_bundle_seq"));
    highest = seq.value_or(0);
    return {};
  }));
  // With 7 recorded and an opened bundle of seq 6 the next is 8. A missing meta counts as 0, so
  // opened_seq then decides.
  return std::max(highest, opened_seq) + 1;
}

Result<std::vector<syncstate::OutboxRow>> PendingRows(const ctx::Context& ctx, Engine& e,
                                                      std::string_view kind) {
  std::vector<syncstate::OutboxRow> out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
    for (syncstate::OutboxRow& r : rows) {
      if (r.Kind == kind) out.push_back(std::move(r));
    }
    return {};
  }));
  return out;
}

Result<int64_t> QueuedBundleSeq(std::string_view row_body) {
  auto doc = zvv1::ParseJSON(row_body);
  if (!doc.ok()) return ErrCorruptState();
  const zvv1::Value* bundle = doc->Find("bundle");
  const zvv1::Value* seq = bundle == nullptr ? nullptr : bundle->Find("bundle_seq");
  if (seq == nullptr || !seq->is_int() || seq->as_int() <= 0) return ErrCorruptState();
  return seq->as_int();
}

Result<bool> BundleLanded(const ctx::Context& ctx, Engine& e, std::string_view row_body) {
  ZV_ASSIGN_OR_RETURN(zvv1::Value held, FetchBundle(ctx, e));
  auto doc = zvv1::ParseJSON(row_body);
  if (!doc.ok()) return ErrCorruptState();
  const zvv1::Value* mine = doc->Find("bundle");
  if (mine == nullptr) return ErrCorruptState();
  auto a = zvv1::CJSON(held);
  auto b = zvv1::CJSON(*mine);
  if (!a.ok() || !b.ok()) return ErrCorruptState();
  // The whole bundles are compared in canonical JSON, because another device may have used the
  // same seq for a different bundle.
  return *a == *b;
}

Error CompleteBundleRow(const ctx::Context& ctx, syncstate::Tx& tx, int64_t row_id,
                        std::optional<int64_t> landed_seq) {
  // No landed_seq means the upload was lost: the row is completed, but the recorded seq stays as
  // it was.
  if (landed_seq) {
    // A later bundle may already be recorded (another upload landed
    // meanwhile): the meta never moves back, and that is no failure here.
    Error raised = tx.SetMetaInt(ctx, "highest_bundle_seq", *landed_seq);
    if (raised && !errors::Is(raised, syncstate::ErrRollback())) return raised;
  }
  return tx.CompleteOutbox(ctx, row_id);
}

Error FlushRecoveryRows(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows,
                      PendingRows(ctx, e, kRecoveryRowKind));
  bool anyLost = false;
  for (const syncstate::OutboxRow& row : rows) {
    auto sent = e.tr->Do(ctx, row.Method, row.Path, row.Body, zvvhttp::kScopeWrite,
                         row.IdempotencyKey);
    bool lost = false;
    if (!sent.ok()) {
      // Other errors leave this row and those after it pending for the next flush.
      if (!SettledByComparing(sent.error())) return sent.error();
      ZV_ASSIGN_OR_RETURN(bool landed, BundleLanded(ctx, e, row.Body));
      lost = !landed;
    }
    ZV_ASSIGN_OR_RETURN(int64_t seq, QueuedBundleSeq(row.Body));
    ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
      // A lost upload passes nullopt, since its seq does not describe a bundle of this device that
      // the vault holds.
      return CompleteBundleRow(ctx, tx, row.ID, lost ? std::nullopt : std::optional(seq));
    }));
    anyLost = anyLost || lost;
  }
  if (anyLost) return ErrBundleReplaced();
  return {};
}

Result<keystore::VaultKeys> BundleKeySet(const PullState& ps,
                                         const zvv1::OpenedRecoveryBundle* bundle) {
  keystore::VaultKeys keys = ps.vks;
  if (bundle != nullptr) {
    for (const auto& [epoch, key] : bundle->VaultKeys) {
      // emplace does not overwrite, so a key this device already holds stays and is compared.
      // Device epochs 3 and 4 with bundle epochs 1 to 3 give 1 to 4, provided both keys of epoch 3
      // are equal.
      auto [it, added] = keys.emplace(epoch, key);
      // Two keys of one epoch: the bundle and this device were given
      // different vaults under one id.
      if (!added && it->second != key) return alarm("fork");
    }
  }
  // A bundle without the current epoch's key could not restore the vault's present state, so none
  // is sealed.
  if (keys.count(ps.mv.state.KeyEpoch) == 0) return ErrVaultKeyMissing();
  return keys;
}

Result<zvv1::RecoveryBundle> SealBundleFor(const Engine& e, int64_t seq,
                                           const keystore::VaultKeys& keys,
                                           std::string_view recovery_seed,
                                           const zvv1::Checkpoint& cp, std::string_view password,
                                           std::string_view recovery_key) {
  zvv1::RecoveryBundleInput in;
  in.VaultID = e.cfg.VaultID;
  in.BundleSeq = seq;
  in.VaultKeys.insert(keys.begin(), keys.end());
  in.OwnerSignPub = e.signPub;
  in.RecoverySignSecret = std::string(recovery_seed);
  in.Checkpoint_ = cp;
  in.Password = std::string(password);
  in.RecoveryKey = std::string(recovery_key);
  // Covers the three strings on return. The map of vault keys is not among them and is wiped
  // separately, whether or not the sealing worked; the caller's own keys are untouched.
  WipeOnExit WipeIn{{&in.RecoverySignSecret, &in.Password, &in.RecoveryKey}};
  auto sealed = zvv1::SealRecoveryBundle(in);
  WipeKeys(in.VaultKeys);
  return sealed;
}

}  // namespace zv::secretsync
