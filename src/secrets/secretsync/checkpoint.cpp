/*
 * Signs this device's view of the vault as a checkpoint, stores and posts it, and reads and
 * verifies checkpoints from other devices. RecordCheckpoint drives the sending side: it compares
 * views, lets WitnessNew sign and store when they differ, and then calls PostCheckpoint if the
 * vault's copy does not match. Storing comes before posting, so a failed post leaves a checkpoint
 * that a later call can send again. On the receiving side, ParsePeerCheckpoint runs first and its
 * result goes to VerifyCheckpointSignature with the membership state.
 */
#include "secrets/secretsync/checkpoint.h"

#include <utility>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretsync {

namespace {

// Time and author are not compared, so an old checkpoint still matches while the vault state is
// unchanged. A field added to the view must be added here too, or a change in it alone would not
// lead to a new checkpoint.
bool SameView(const zvv1::CheckpointView& a, const zvv1::CheckpointView& b) {
  return a.VaultID == b.VaultID && a.MembershipSeq == b.MembershipSeq &&
         a.MembershipHead == b.MembershipHead && a.LogSeq == b.LogSeq &&
         a.StateDigest == b.StateDigest && a.KeyEpoch == b.KeyEpoch;
}

// Signs a checkpoint of the current view and stores it as the witnessed
// one; it is the witnessed checkpoint only once the write committed.
Result<zvv1::Checkpoint> WitnessNew(const ctx::Context& ctx, Engine& e,
                                    const zvv1::CheckpointView& view) {
  ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, signCheckpoint(e, view, e.NowMs()));
  Error err = e.state->Update(
      ctx, [&](syncstate::Tx& tx) -> Error { return tx.SetWitnessedCheckpoint(ctx, cp); });
  if (err) {
    if (errors::Is(err, syncstate::ErrRollback())) return alarm("rollback");
    return err;
  }
  return cp;
}

Error PostCheckpoint(const ctx::Context& ctx, Engine& e, const zvv1::Checkpoint& cp) {
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes body, zvv1::CJSON(cp.JSONValue()));
  const std::string path = "/v1/vaults/" + e.cfg.VaultID + "/checkpoints";
  // A fresh key for every post: the same document posted again is a new
  // request, and a stored key may have outlived the vault's memory of it.
  const std::string key = "checkpoint." + zvv1::RandomID();
  auto resp = e.tr->Do(ctx, "POST", path, body, zvvhttp::kScopeWrite, key);
  if (resp.ok()) return {};
  const Error& err = resp.error();
  // The vault's codes and the alarms do not line up by name: its "rollback" becomes the alarm
  // "fork", while "bad_request" becomes the alarm "rollback".
  if (HasCode(err, "bad_request")) return alarm("rollback");
  if (HasCode(err, "rollback")) return alarm("fork");
  if (HasCode(err, "forbidden")) return ErrDeviceRemoved();
  return err;
}

}  // namespace

zvv1::CheckpointView CurrentCheckpointView(const Engine& e, const CheckpointInput& in) {
  zvv1::CheckpointView v;
  v.VaultID = e.cfg.VaultID;
  v.MembershipSeq = in.membershipSeq;
  v.MembershipHead = in.membershipHead;
  v.LogSeq = in.logSeq;
  v.StateDigest = in.digest;
  v.KeyEpoch = in.keyEpoch;
  return v;
}

Result<zvv1::Checkpoint> signCheckpoint(const Engine& e, const zvv1::CheckpointView& view,
                                        int64_t now_ms) {
  zvv1::Checkpoint cp;
  cp.VaultID = view.VaultID;
  cp.MembershipSeq = view.MembershipSeq;
  cp.MembershipHead = view.MembershipHead;
  cp.LogSeq = view.LogSeq;
  cp.StateDigest = view.StateDigest;
  cp.KeyEpoch = view.KeyEpoch;
  cp.TS = now_ms;
  cp.Author = e.cfg.DeviceID;
  auto signed_cp = zvv1::SignCheckpoint(e.dev.SignSeed, cp);
  if (!signed_cp.ok()) return Errorf("secretsync: sign checkpoint: {}", signed_cp.error());
  return std::move(signed_cp).value();
}

Error RecordCheckpoint(const ctx::Context& ctx, Engine& e, const CheckpointInput& in) {
  const zvv1::CheckpointView view = CurrentCheckpointView(e, in);
  std::optional<zvv1::Checkpoint> witnessed = in.witnessed;
  // With the stored view at log position 41 and the current one at 42, a new checkpoint is signed.
  // With equal views the stored one is reused, its original time included.
  if (!witnessed || !SameView(witnessed->View(), view)) {
    ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, WitnessNew(ctx, e, view));
    witnessed = std::move(cp);
  }
  // Compared with the checkpoint chosen above, so a newly signed one is posted when the vault
  // still lists the old view. No listed copy also means a post.
  if (in.ownServer && SameView(in.ownServer->View(), witnessed->View())) return {};
  return PostCheckpoint(ctx, e, *witnessed);
}

Result<zvv1::Checkpoint> ParsePeerCheckpoint(std::string_view raw, std::string_view vault_id) {
  auto v = zvv1::ParseJSON(raw);
  if (!v.ok()) return alarm("malformed");
  auto cp = zvv1::ParseCheckpoint(*v);
  // A well-formed checkpoint of another vault raises the same alarm as one that cannot be read.
  if (!cp.ok() || cp->VaultID != vault_id) return alarm("malformed");
  return std::move(cp).value();
}

Result<zvv1::Checkpoint> VerifyCheckpointSignature(const zvv1::Checkpoint& cp,
                                                   const zvv1::MembershipState& state) {
  auto verified = zvv1::VerifyCheckpoint(cp.JSONValue(), state);
  if (verified.ok()) return std::move(verified).value();
  if (zvv1::CodeOf(verified.error()) == zvv1::kInvalidSignature) return alarm("invalid_signature");
  return alarm("forbidden_author");
}

}  // namespace zv::secretsync
