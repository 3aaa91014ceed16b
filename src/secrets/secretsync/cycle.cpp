/*
 * Drives one sync cycle from the stored-alarm check to the recorded outcome. SyncOnce leads into
 * RunLockedCycle, which holds the cycle lock around the checks, the steps of RunCycleBody and
 * FinishCycle. The steps detect local changes, pull and reconcile, push, then pull and detect
 * again before the checkpoint is recorded. The detection is passed by reference because a sealed
 * drain may replace it, and the engine keeps the MACs of the closing detection for its next cycle.
 * Audit and single-row failures are collected and returned at the end, while other failures mostly
 * end the cycle at once.
 */
#include "secrets/secretsync/cycle.h"

#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/checkpoint.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

constexpr auto kDefaultLockWait = std::chrono::seconds(30);

// A short code as sync.db keeps it: 1 to 64 of a-z, 0-9 and "_".
bool ValidShortCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An absent key reads as 0, so callers treat a missing limit and a zero one alike.
int64_t LimitOf(const zvvhttp::Meta& meta, std::string_view key) {
  auto it = meta.Limits.find(std::string(key));
  return it == meta.Limits.end() ? 0 : it->second;
}

// The config.json read of StillEnabled and SetupUnchanged.
Result<std::optional<Config>> RereadConfig(const Engine& e) {
  auto cfg = ReadConfig(e.dir);
  if (!cfg.ok()) {
    // Wraps both errors, so a caller can match the general one as well as the underlying cause.
    return Error::Wrapping(ErrConfigUnreadable().Message() + ": " + cfg.error().Message(),
                           {ErrConfigUnreadable(), cfg.error()});
  }
  return std::move(cfg).value();
}

}  // namespace

Result<ServerLimits> LimitsFromMeta(const zvvhttp::Meta& meta) {
  for (std::string_view key : kRequiredLimits) {
    // After this loop the seven required limits are known to be at least 1, so the steps need no
    // check for zero. The first key that fails is the one named.
    if (LimitOf(meta, key) < 1) return Errorf("{}: {}", ErrLimitMissing(), key);
  }
  ServerLimits l;
  l.changes_page_max = LimitOf(meta, "changes_page_max");
  l.membership_page_max = LimitOf(meta, "membership_page_max");
  l.request_body_max_bytes = LimitOf(meta, "request_body_max_bytes");
  l.envelope_max_bytes = LimitOf(meta, "envelope_max_bytes");
  l.idempotency_ttl = std::chrono::seconds(LimitOf(meta, "idempotency_ttl_seconds"));
  l.audit_batch_max = LimitOf(meta, "audit_batch_max");
  l.audit_page_max = LimitOf(meta, "audit_page_max");
  RemoteLimits r = RemoteLimitsFromMeta(meta);
  l.lookup_tags_max = r.lookup_tags_max;
  l.sealed_ttl_s = r.sealed_ttl_s;
  l.sealed_page_max = r.sealed_page_max;
  return l;
}

RemoteLimits RemoteLimitsFromMeta(const zvvhttp::Meta& meta) {
  // A negative limit becomes 0 as well, which leaves the steps a single value for "not offered".
  auto positive = [&](std::string_view key) {
    int64_t v = LimitOf(meta, key);
    return v > 0 ? v : 0;
  };
  return RemoteLimits{positive("lookup_tags_max"), positive("sealed_ttl_s"),
                      positive("sealed_page_max")};
}

// The order of the tests decides when an error matches several of them. A refused record joined
// with an audit failure gives "push_refused", because that test comes first.
std::string ErrorCodeOf(const Error& err) {
  if (errors::Is(err, ErrDeviceRemoved())) return "device_removed";
  if (errors::Is(err, ErrRecordRefused())) return "push_refused";
  if (errors::Is(err, ErrOverQuota())) return "quota_exceeded";
  if (const zvvhttp::APIError* api = zvvhttp::AsAPIError(err)) {
    // A server code "conflict" on a refused audit update becomes "audit_conflict". The code is the
    // server's own text and may not be a valid short code, which FinishCycle checks before storing
    // it.
    if (errors::Is(err, ErrAuditUpdateRefused())) return "audit_" + api->Code;
    return api->Code;
  }
  if (errors::Is(err, ErrMembershipChurn())) return "membership_race";
  if (errors::Is(err, ErrMassDelete())) return "mass_delete_blocked";
  if (errors::Is(err, ErrServerSyncOff())) return "sync_disabled";
  if (errors::Is(err, ErrLimitMissing())) return "limit_missing";
  if (errors::Is(err, ErrAuditRefused())) return "audit_rejected";
  if (errors::Is(err, ErrAuditAhead())) return "audit_epoch_ahead";
  if (errors::Is(err, zvvhttp::ErrMalformedResponse())) return "malformed_response";
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded())) {
    return "cancelled";
  }
  return "error";
}

// Returns an empty error when no part holds one, so callers can pass their collected results
// without testing them first.
Error JoinErrors(std::vector<Error> parts) {
  std::vector<Error> kept;
  for (Error& p : parts) {
    if (p) kept.push_back(std::move(p));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& p : kept) {
    if (!text.empty()) text += "\n";
    text += p.Message();
  }
  return Error::Wrapping(std::move(text), std::move(kept));
}

void DedupeAttention(Report& report) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  std::vector<Attention> kept;
  for (Attention& a : report.Attention) {
    // The set stores copies of the four strings, so the item can still be moved afterwards. The
    // first of several equal items is the one kept.
    if (seen.emplace(a.Code, a.Reason, a.ItemID, a.Ref).second) kept.push_back(std::move(a));
  }
  report.Attention = std::move(kept);
}

Error MarkAlarmVerifierGen(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> gen, tx.MetaInt(ctx, "alarm_verifier_gen"));
  // A generation already above 0 stays, so 3 remains 3; a missing value or 0 becomes 1.
  if (gen && *gen > 0) return {};
  return tx.SetMetaInt(ctx, "alarm_verifier_gen", 1);
}

Result<std::function<void()>> LockCycle(const ctx::Context& ctx, Engine& e,
                                        std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultLockWait;
  ZV_ASSIGN_OR_RETURN(lockhome::Lock lock, syncstate::AcquireCycleLock(ctx, e.dir, wait));
  // std::function needs a copyable callable, so the lock sits behind a shared pointer and every
  // copy of the function releases the same lock.
  auto held = std::make_shared<lockhome::Lock>(std::move(lock));
  return std::function<void()>([held] { (void)held->Unlock(); });
}

Error StillEnabled(Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, RereadConfig(e));
  // Another process may have rewritten config.json since the engine loaded it, so the file is
  // compared with the engine's copy. A different vault or device counts as not enabled.
  if (!cfg || !cfg->Enabled || cfg->VaultID != e.cfg.VaultID || cfg->DeviceID != e.cfg.DeviceID) {
    return ErrNotEnabled();
  }
  // The one setting taken over from the fresh read; the other fields of e.cfg stay as they were.
  e.cfg.AcceptSealed = cfg->AcceptSealed;
  return {};
}

Error SetupUnchanged(Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, RereadConfig(e));
  // Enabled is not looked at, so the check also passes while setup is unfinished, provided the
  // state is the one the engine knows.
  if (!cfg || cfg->VaultID != e.cfg.VaultID || cfg->DeviceID != e.cfg.DeviceID ||
      cfg->SetupState != e.cfg.SetupState) {
    return ErrNotEnabled();
  }
  return {};
}

Result<ServerLimits> CheckMeta(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(zvvhttp::Meta meta, e.tr->Meta(ctx));
  // Tested before the limits, so a server with sync off is reported as that even if it publishes
  // no limits.
  if (!meta.SyncEnabled) return ErrServerSyncOff();
  return LimitsFromMeta(meta);
}

Error FinishCycle(const ctx::Context& ctx, Engine& e, const Error& cycle_err) {
  // A cancelled context could stop the writes below, and the outcome would be lost.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  // An alarm is stored under its own key and leaves last_error alone. It is also the one record
  // whose failed write is reported, joined to the cycle's error.
  if (const AlarmError* a = AsAlarmError(cycle_err)) {
    const std::string code = a->Code;
    Error stored = e.state->Update(keep, [&](syncstate::Tx& tx) -> Error {
      ZV_TRY_STATUS(tx.SetMetaString(keep, "alarm", code));
      return MarkAlarmVerifierGen(keep, tx);
    });
    if (stored) return JoinErrors({cycle_err, stored});
    return cycle_err;
  }
  if (cycle_err) {
    const std::string code = ErrorCodeOf(cycle_err);
    // A code the state refuses (a server code outside the short-code
    // alphabet) leaves the earlier one: the outcome record never changes
    // the cycle's result.
    if (ValidShortCode(code)) {
      (void)e.state->Update(keep, [&](syncstate::Tx& tx) {
        return tx.SetMetaString(keep, "last_error", code);
      });
    }
    // Runs after failed and successful cycles alike, and its own failure is dropped so that it
    // cannot change the cycle's result.
    if (e.store != nullptr && !e.dev.LSK.empty()) (void)ReconcileExposure(keep, e);
    return cycle_err;
  }
  (void)e.state->Update(keep, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> last, tx.MetaString(keep, "last_error"));
    if (!last) return {};
    return tx.ClearMeta(keep, "last_error");
  });
  if (e.store != nullptr && !e.dev.LSK.empty()) (void)ReconcileExposure(keep, e);
  return {};
}

Error Engine::SyncOnce(const ctx::Context& ctx, const SyncOptions& opts, Report& report) {
  report = Report{};
  if (Error stored = StoredAlarm(ctx, *state)) {
    // Called before the cycle lock is taken, which is why it gets the lock wait. An empty result
    // lets the cycle go on to the check made under the lock.
    if (Error left = RecheckMembershipAlarm(ctx, *this, opts.LockWait, stored)) return left;
  }
  return RunLockedCycle(ctx, *this, std::nullopt, opts, report);
}

Error RunLockedCycle(const ctx::Context& ctx, Engine& e,
                     const std::optional<SettleRequest>& settle, const SyncOptions& opts,
                     Report& report) {
  ZV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockCycle(ctx, e, opts.LockWait));
  // Releases the lock on every return below, after the outcome has been stored. It refers to
  // unlock, which is declared earlier and therefore outlives it.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Repeated under the lock because another process may have stored an alarm during the wait. A
  // return here or at the next check records no outcome and leaves report untouched.
  if (Error stored = StoredAlarm(ctx, *e.state)) return stored;
  ZV_TRY_STATUS(StillEnabled(e));

  Report run;
  Error err = RunCycle(ctx, e, run, settle, opts);
  DedupeAttention(run);
  Error outcome = FinishCycle(ctx, e, err);
  // Handed over on failure too, so the caller sees what the steps did before the error.
  report = std::move(run);
  return outcome;
}

Error RunCycle(const ctx::Context& ctx, Engine& e, Report& report,
               const std::optional<SettleRequest>& settle, const SyncOptions& opts) {
  // The callback captures by reference and is only valid while this call runs.
  return CheckAliasShadows(ctx, e, report,
                           [&] { return RunCycleBody(ctx, e, report, settle, opts); });
}

namespace {

// What the next cycle's opening detection may take from this cycle's
// closing one: its key check and MACs, not its working set.
std::shared_ptr<const detection> MacsOf(detection&& det) {
  // The snapshot moves along with the entries, since without it their pointers would dangle.
  // Fields not listed here keep their defaults.
  auto kept = std::make_shared<detection>();
  kept->keyCheck = std::move(det.keyCheck);
  kept->nameOf = std::move(det.nameOf);
  kept->snap = std::move(det.snap);  // what entries point into
  kept->entries = std::move(det.entries);
  kept->metaOf = std::move(det.metaOf);
  return kept;
}

void TakeDetection(Report& report, const detection& det) {
  // Attention items add up over the detections of a cycle, whereas LegacyRewrite takes the value
  // of the latest one.
  report.Attention.insert(report.Attention.end(), det.attention.begin(), det.attention.end());
  report.LegacyRewrite = det.mode == "legacy";
}

}  // namespace

Error RunSealed(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                Report& report, const SyncOptions& opts, const ServerLimits& limits,
                std::optional<sealedDrain>& drain_out) {
  // Cleared first, so that every early return leaves it empty and RunCycleBody skips FinishSealed.
  drain_out.reset();
  const bool may = MayDrainSealed(e, opts, ps, limits);
  bool ready = false;
  auto seal = EnsureSealKey(ctx, e, ps, may, report, limits);
  if (!seal.ok()) {
    // A transient failure only leaves ready false: this cycle skips the drain and carries on. Any
    // other failure ends it.
    if (!IsTransient(seal.error())) return seal.error();
  } else {
    ready = seal->ready;
  }
  if (!may || !ready || det.massDelete) return {};
  ZV_ASSIGN_OR_RETURN(sealedDrain drain, DrainSealed(ctx, e, det, ps, opts, limits));
  if (drain.heldDeletes) report.Attention.push_back({"mass_delete_blocked", "sealed_deletes_held"});
  ZV_TRY_STATUS(e.Crash("after_sealed_apply"));
  if (drain.wrote) {
    // The drain changed the local store, so the earlier detection is out of date. A new one is
    // made and reconciled with the same pull before it replaces det for the caller.
    ZV_ASSIGN_OR_RETURN(detection again, detect(ctx, e, opts));
    again.raise = drain.raise;
    TakeDetection(report, again);
    ZV_TRY_STATUS(ReconcileWithPull(ctx, e, again, ps, report));
    det = std::move(again);
  } else if (!drain.raise.empty()) {
    // Nothing was written, so the detection still holds and only needs the drain's set of raises.
    det.raise = drain.raise;
  }
  drain_out = std::move(drain);
  return {};
}

// For callers that have no use for the drain's result.
Error RunSealed(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                Report& report, const SyncOptions& opts, const ServerLimits& limits) {
  std::optional<sealedDrain> drain;
  return RunSealed(ctx, e, det, ps, report, opts, limits, drain);
}

CheckpointInput CheckpointInputOf(const PullState& ps) {
  CheckpointInput in;
  in.membershipSeq = ps.mv.state.Seq;
  in.membershipHead = ps.mv.state.Head;
  in.logSeq = ps.head.log_seq;
  in.keyEpoch = ps.head.key_epoch;
  in.digest = ps.digest;
  in.witnessed = ps.witnessed;
  in.ownServer = ps.ownServer;
  return in;
}

Error RunCycleBody(const ctx::Context& ctx, Engine& e, Report& report,
                   const std::optional<SettleRequest>& settle, const SyncOptions& opts) {
  ZV_ASSIGN_OR_RETURN(ServerLimits limits, CheckMeta(ctx, e));
  // Comes before detection, so that anything it applies locally is already in place when changes
  // are looked for.
  ZV_TRY_STATUS(ReplayApplyPending(ctx, e, report));
  ZV_ASSIGN_OR_RETURN(detection det, detect(ctx, e, opts, e.lastMACs.get()));
  TakeDetection(report, det);
  ZV_ASSIGN_OR_RETURN(PullState first, PullWithRetry(ctx, e, report, limits));
  ZV_TRY_STATUS(ReconcileWithPull(ctx, e, det, first, report));

  std::optional<sealedDrain> drain;
  // A settle cycle drains nothing, so drain stays empty and FinishSealed is skipped further down.
  if (!settle) ZV_TRY_STATUS(RunSealed(ctx, e, det, first, report, opts, limits, drain));
  // Must follow RunSealed, which can replace det or overwrite its raise set; names added earlier
  // would be lost. If the drain raised A and the options name B, the set ends up with both.
  if (!opts.RaiseSensitivity.empty()) {
    if (!det.raise) det.raise.emplace();
    det.raise->insert(opts.RaiseSensitivity.begin(), opts.RaiseSensitivity.end());
  }
  if (settle) ZV_TRY_STATUS(PrepareSettle(ctx, e, det, first, *settle));
  // Stops before the outbox is prepared, so none of the detected changes are queued or pushed.
  if (det.massDelete) {
    report.Attention.push_back({"mass_delete_blocked"});
    return ErrMassDelete();
  }
  ZV_TRY_STATUS(PrepareOutbox(ctx, e, first, limits));
  ZV_TRY_STATUS(EnqueueChanges(ctx, e, det, first, report, limits));
  ZV_TRY_STATUS(e.Crash("after_enqueue"));
  // The drained writes are finished only after their changes have been enqueued; an error in
  // enqueueing returns before this point.
  if (drain) ZV_TRY_STATUS(FinishSealed(ctx, e, first, *drain, report, limits));

  // Taken before the push, because AppliedAuditEvents needs the earlier state to work out what the
  // push applied.
  const auto snapshot = HeldAppliedSnapshot(e);
  PushResult pushed = PushOutbox(ctx, e, first, report, limits, opts.InputRequest);
  Error auditErr;
  // After an alarm or the removal of this device no audit events are queued; other fatal push
  // errors still let them through.
  const bool stopped = AsAlarmError(pushed.fatalErr) != nullptr ||
                       errors::Is(pushed.fatalErr, ErrDeviceRemoved());
  if (!stopped) {
    // What already landed is audited even when the caller gave up.
    const ctx::Context keep = ctx::WithoutCancel(ctx);
    Error queued;
    auto events = AppliedAuditEvents(keep, e, snapshot);
    if (!events.ok()) {
      queued = events.error();
    } else {
      queued = QueueCycleAudit(keep, e, first, *events, limits, &report);
    }
    auditErr = JoinErrors({first.auditErr, queued});
  }
  // Returns only after the audit queueing above, and before the second pull, so no checkpoint is
  // recorded for this cycle.
  if (pushed.fatalErr) return JoinErrors({pushed.fatalErr, auditErr});

  ZV_ASSIGN_OR_RETURN(PullState second, PullWithRetry(ctx, e, report, limits));
  auditErr = JoinErrors({auditErr, second.auditErr});
  SyncOptions finalOpts;
  // The only option carried over: sensitivity raises and the input request belong to the first
  // pass and are not applied again.
  finalOpts.AllowMassDelete = opts.AllowMassDelete;
  ZV_ASSIGN_OR_RETURN(detection last, detect(ctx, e, finalOpts, &det));
  last.final = true;
  ZV_TRY_STATUS(ReconcileWithPull(ctx, e, last, second, report));
  // Moves out of last, so it must stay behind the reconcile. A cycle that fails earlier leaves the
  // previous MACs in place.
  e.lastMACs = MacsOf(std::move(last));
  ZV_TRY_STATUS(RecordCheckpoint(ctx, e, CheckpointInputOf(second)));
  // Any audit error so far, including one from either pull, holds back these two steps, but the
  // checkpoint is already recorded by then.
  if (!auditErr) {
    auditErr = QueueMembershipAudit(ctx, e, second, limits);
    if (!auditErr) auditErr = AppendAudit(ctx, e, second, limits);
  }
  return JoinErrors({pushed.rowErr, auditErr});
}

}  // namespace zv::secretsync
