// The removal frame as one locked membership operation: what a removal
// owes is read back from the vault and sync.db each run, so the same steps
// finish a removal stopped at any durable point.
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/rekey.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/secretsync/steps.h"

namespace zv::secretsync {

namespace {

// The idempotency key stays in the outbox row, so its prefix still tells a later run that the
// upload followed a rekey.
bool RekeysReseal(const syncstate::OutboxRow& row) {
  return KeyPrefixOf(row.IdempotencyKey) == kResealRekeyKeyPrefix;
}

bool HoldsEpoch(const zvv1::OpenedRecoveryBundle& b, int64_t epoch) {
  return b.VaultKeys.count(epoch) > 0;
}

}  // namespace

Result<QueuedFlush> FlushQueuedBundles(const ctx::Context& ctx, Engine& e, Report& report,
                                       const ServerLimits& limits) {
  QueuedFlush out;
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows,
                      PendingRows(ctx, e, kRecoveryRowKind));
  // Read before the flush, because a settled row is completed and its key is then gone from the
  // pending rows.
  for (const syncstate::OutboxRow& row : rows) out.rekeying = out.rekeying || RekeysReseal(row);
  if (!rows.empty()) {
    // A lost upload ends the run here with ErrBundleReplaced, while FinishRemoval lets that error
    // pass. The lost row is already completed by then, so the next run does not meet it again.
    ZV_TRY_STATUS(FlushRecoveryRows(ctx, e));
    out.flushed = true;
  }
  ZV_ASSIGN_OR_RETURN(std::optional<QueuedRotation> rotation, PendingRotation(ctx, e));
  if (!rotation) return out;
  out.rekeying = out.rekeying || RekeysReseal(rotation->row);
  out.flushed = true;
  auto sent = SendRotation(ctx, e, report, limits);
  if (!sent.ok()) return sent.error();
  return out;
}

Result<RemovalOutcome> FinishRemoval(const ctx::Context& ctx, Engine& e, Report& report,
                                     bool self_rotation, const ServerLimits& limits,
                                     RemovalPlan& plan) {
  RemovalOutcome out;
  // Pulled after the removal event was posted, so RekeyRequired is read from the membership state
  // that the event left.
  ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, report, limits));
  if (auto cp = OwnCheckpoint(ctx, e, ps); !cp.ok()) return cp.error();
  std::optional<std::vector<std::string>> rotated;
  if (ps.mv.state.RekeyRequired) {
    ZV_ASSIGN_OR_RETURN(rotated, RekeyIfRequired(ctx, e, report, self_rotation, limits));
    out.rekeyed = rotated.has_value();
    ZV_TRY_STATUS(e.Crash("after_rekey_posted"));
    // The state and keys in ps date from before the rekey. Without this second pull the reseal
    // would work with the old key epoch.
    ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, report, limits));
  }
  ZV_TRY_STATUS(FatalAfterLanding(QueueMembershipAudit(ctx, e, ps, limits)));
  // A rekey made in this run hands its list over directly. Otherwise the list is read back from
  // the log, which is how a resumed run reports a rekey that an earlier run posted.
  out.needsRotate = rotated ? std::move(*rotated) : RemovalRekeyList(ps.mv);
  out.keyEpoch = ps.mv.state.KeyEpoch;
  out.removed = LastRemoval(ps.mv);
  out.bundleSeq = plan.bundle.BundleSeq;

  // No new bundle is needed when the opened one holds the current epoch's key and the caller keeps
  // the recovery key. With epochs 1 to 3 in the bundle and key epoch 3 it stays; after a rekey to
  // 4 it is resealed.
  const bool still_valid =
      HoldsEpoch(plan.bundle, out.keyEpoch) && plan.RecoveryKey && !ps.mv.state.RekeyRequired;
  if (still_valid) {
    Error err = FlushRecoveryRows(ctx, e);
    if (err && !errors::Is(err, ErrBundleReplaced())) return err;
    ZV_TRY_STATUS(SendQueuedAudit(ctx, e, ps, limits));
    return out;
  }
  const ResealInput in{limits, plan.bundle, plan.Password, plan.RecoveryKey, plan.WriteKit};
  ResealOutcome sealed;
  Error err = ResealBundle(ctx, e, report, ps, in, sealed);
  out.bundleSeq = sealed.bundleSeq;
  out.kitWritten = sealed.rotated;
  if (err) return err;
  if (!sealed.rotated) {
    ZV_TRY_STATUS(SendQueuedAudit(ctx, e, ps, limits));
    return out;
  }
  // The rotation's own membership event landed: audit it too.
  auto again = PullWithRetry(ctx, e, report, limits);
  // The rotation has already landed, so a failed pull costs the outcome only if FatalAfterLanding
  // still returns an error for it.
  if (!again.ok()) {
    ZV_TRY_STATUS(FatalAfterLanding(again.error()));
    return out;
  }
  ZV_TRY_STATUS(RecordMembershipAudit(ctx, e, *again, limits));
  return out;
}

RemovalPlan::~RemovalPlan() {
  wipe(Password);
  if (RecoveryKey) wipe(*RecoveryKey);
  WipeOpenedBundle(bundle);
}

// The order matters: the check refuses before anything is sent, queued uploads go out before the
// stored bundle is opened because they can replace it, and the bundle is opened before the event
// is posted, so a wrong password or key stops the removal while the device is still a member.
Result<RemovalOutcome> RunRemoval(const ctx::Context& ctx, Engine& e, RemovalPlan& plan) {
  RemovalOutcome out;
  Report report;
  Error err =
      LockedOp(ctx, e, plan.LockWait, report, [&](Report& r, const ServerLimits& limits) -> Error {
        ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
        ZV_TRY_STATUS(plan.check(ps));
        ZV_ASSIGN_OR_RETURN(QueuedFlush flush, FlushQueuedBundles(ctx, e, r, limits));
        if (flush.flushed) {
          ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
        }
        ZV_ASSIGN_OR_RETURN(plan.bundle,
                            OpenStoredBundle(ctx, e, ps, plan.Password, plan.RecoveryKey));
        const zvv1::MembershipState& s = ps.mv.state;
        // With key epoch 5 and a bundle that holds epochs 1 to 4, the rekey has happened but its
        // reseal is still owed.
        bool owed = s.RekeyRequired || !HoldsEpoch(plan.bundle, s.KeyEpoch);
        // Once the flush has sent a bundle sealed after a rekey, the test above finds nothing
        // missing; the row's key prefix is then what shows that the rekey was not yet reported.
        if (!owed) owed = flush.rekeying;
        if (!plan.post && !owed && !flush.flushed && !plan.NewRecoveryKey) {
          return ErrNothingToResume();
        }
        if (plan.post) ZV_TRY_STATUS(plan.post(r, limits));
        ZV_ASSIGN_OR_RETURN(out, FinishRemoval(ctx, e, r, false, limits, plan));
        out.reported = plan.post || owed || out.rekeyed;
        return {};
      });
  if (err) return err;
  return out;
}

Error RemoveDevice(const ctx::Context& ctx, Engine& e, const RemoveOptions& opts,
                   RemoveResult& res) {
  res = RemoveResult{};
  ZV_TRY_STATUS(opts.Validate());
  RemovalPlan plan;
  plan.Password = opts.Password;
  plan.RecoveryKey = opts.RecoveryKey;
  plan.WriteKit = opts.WriteKit;
  plan.NewRecoveryKey = opts.NewRecoveryKey;
  plan.LockWait = opts.LockWait;
  const std::string& id = opts.DeviceID;
  // The lambdas hold references to opts and the engine. They run inside RunRemoval, before this
  // function returns, so the references stay valid.
  plan.check = [&](const PullState& ps) { return CheckRemovable(e, ps, id); };
  if (!id.empty()) {
    plan.post = [&](Report& r, const ServerLimits& limits) {
      return PostRemoval(ctx, e, r, id, opts.Reason, limits);
    };
  }
  ZV_ASSIGN_OR_RETURN(RemovalOutcome out, RunRemoval(ctx, e, plan));
  res.DeviceID = id;
  res.KeyEpoch = out.keyEpoch;
  res.NeedsRotate = std::move(out.needsRotate);
  res.BundleSeq = out.bundleSeq;
  res.KitWritten = out.kitWritten;
  if (id.empty()) {
    if (out.reported) {
      res.DeviceID = out.removed.deviceID;
      res.Account = out.removed.account;
    } else {
      // This resume sent a plain queued upload or replaced the recovery key, so the list read from
      // the log belongs to a removal that was already finished.
      res.NeedsRotate.clear();
    }
  }
  // Looked up last, so that a failed lookup still leaves the other results in res.
  ZV_ASSIGN_OR_RETURN(res.NeedsRotateRefs, RefsOfItems(ctx, e, res.NeedsRotate));
  return {};
}

}  // namespace zv::secretsync
