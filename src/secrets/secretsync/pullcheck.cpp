// The pulled state held against the checkpoints: this device's witnessed
// one (rollback), the other devices' (fork and withheld positions), and the
// records the vault said it logged.
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/pull.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::secretsync {

// The bounds come first because hashes and Prefix need a sequence this device holds. The signature
// is then verified against the membership as it stood at the checkpoint's own sequence, so a later
// role change does not invalidate it.
Result<zvv1::Checkpoint> VerifyPeerCheckpoint(Engine& e, const PullState& ps,
                                              const zvv1::Value& raw) {
  auto cp = zvv1::ParseCheckpoint(raw);
  if (!cp.ok() || cp->VaultID != e.cfg.VaultID) return alarm("malformed");
  // The checkpoint claims a state further on than the vault served here, which is an alarm even
  // before its signature is checked.
  if (cp->MembershipSeq > ps.mv.state.Seq || cp->LogSeq > ps.head.log_seq) {
    return alarm("withheld");
  }
  // hashes is indexed by membership sequence, so 8 hashes cover 0 to 7.
  if (cp->MembershipSeq < 0 ||
      cp->MembershipSeq >= static_cast<int64_t>(ps.mv.hashes.size()) ||
      ps.mv.hashes[static_cast<size_t>(cp->MembershipSeq)] != cp->MembershipHead) {
    return alarm("fork");
  }
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipState at, ps.mv.Prefix(cp->MembershipSeq));
  auto verified = zvv1::VerifyCheckpoint(raw, at);
  if (!verified.ok()) {
    return alarm(zvv1::CodeOf(verified.error()) == zvv1::kInvalidSignature ? "invalid_signature"
                                                                            : "forbidden_author");
  }
  return std::move(verified).value();
}

// Position 0 has no stored row and stands for the digest of an empty state. Another position
// without a row is corrupt state, not a fork.
Result<std::string> RecordedDigestAt(const ctx::Context& ctx, syncstate::Tx& tx, int64_t position) {
  if (position == 0) return zvv1::ComputeStateDigest({});
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> d, tx.StateDigestAt(ctx, position));
  if (!d) return ErrCorruptState();
  return *d;
}

// Must run after CompleteLoggedOutbox: a row still pending then, whose digest is in heldReplayed,
// is missing from the log. The set is cleared only when no such row remains.
Error CheckReplayedLogged(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e) {
  if (e.heldReplayed.empty()) return {};
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
  for (const syncstate::OutboxRow& r : rows) {
    if (e.heldReplayed.count(r.RecordDigest) > 0) return alarm("withheld");
  }
  e.heldReplayed.clear();
  return {};
}

// The checkpoints are verified before the transaction opens, and one bad one fails the pull.
// Inside it, an alarm rolls back the peer checkpoints stored so far, and ps is filled only after
// the commit.
Error CheckPulledState(const ctx::Context& ctx, Engine& e, PullState& ps,
                       const std::vector<zvv1::Value>& raw) {
  std::vector<zvv1::Checkpoint> peers;
  peers.reserve(raw.size());
  for (const zvv1::Value& r : raw) {
    ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, VerifyPeerCheckpoint(e, ps, r));
    peers.push_back(std::move(cp));
  }
  std::string digest;
  std::optional<zvv1::Checkpoint> own;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // The replay's encoder: the protocol's bytes without a document tree.
    ZV_ASSIGN_OR_RETURN(StateDigestRows stored, StoredStateRows(ctx, tx));
    ZV_ASSIGN_OR_RETURN(digest, stored.digest());
    if (ps.witnessed) {
      zvv1::CheckpointView now{e.cfg.VaultID,     ps.mv.state.Seq, ps.mv.state.Head,
                               ps.head.log_seq,   digest,          ps.head.key_epoch};
      if (zvv1::CheckRollback(ps.witnessed->View(), now)) return alarm("rollback");
    }
    for (const zvv1::Checkpoint& cp : peers) {
      ZV_ASSIGN_OR_RETURN(std::string recorded, RecordedDigestAt(ctx, tx, cp.LogSeq));
      if (recorded != cp.StateDigest) return alarm("fork");
      // This device's own checkpoint gets the same digest comparison but is handed back in
      // ownServer, not stored among the peers.
      if (cp.Author == e.cfg.DeviceID) {
        own = cp;
        continue;
      }
      ZV_TRY_STATUS(RollbackAlarm(tx.PutPeerCheckpoint(ctx, e.NowMs(), cp)));
    }
    ZV_ASSIGN_OR_RETURN(int64_t completed, tx.CompleteLoggedOutbox(ctx));
    (void)completed;
    ZV_TRY_STATUS(CheckReplayedLogged(ctx, tx, e));
    return tx.SetMetaInt(ctx, "last_pull_at", e.NowMs());
  });
  if (err) return err;
  ps.digest = std::move(digest);
  ps.ownServer = std::move(own);
  return {};
}

}  // namespace zv::secretsync
