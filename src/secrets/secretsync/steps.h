// The cycle's steps that are not built yet, in the shape the cycle calls
// them: local change detection and the mass-delete guard, reconciliation and
// the apply journal, settlement, the outbox and its push, the audit of landed
// writes and the audit stream, the alias-shadow check, the membership
// re-check of a stored alarm, the exposure pass and the seal key. Each does
// nothing yet and succeeds, so the cycle's order and its error handling hold
// now and each step fills in its own body later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/detect.h"
#include "secrets/secretsync/sealeddrain.h"

namespace zv::secretsync {

struct PullState;
struct AuditEvent;

// What the sealed drain did.
struct sealedDrain {
  bool wrote = false;
  bool heldDeletes = false;
  std::set<std::string> raise;
  // In queue order.
  std::vector<SealedHandling> handled;  // NOLINT(readability-identifier-naming)
};

// What the push returns: the first single-row error and a fatal one.
struct PushResult {
  Error rowErr;
  Error fatalErr;
};

// Finishes the store writes the apply journal still holds; the report gets
// the writes that landed and the ones the store refused.
Error ReplayApplyPending(const ctx::Context& ctx, Engine& e, Report& report);
// earlier: a detection taken earlier in the same cycle (same local state
// key), whose MACs are reused where the inputs are the same.
Result<detection> detect(const ctx::Context& ctx, Engine& e, const SyncOptions& opts,
                         const detection* earlier = nullptr);
// Formerly `reconcile`.
Error ReconcileWithPull(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                        Report& report);
Error PrepareSettle(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                    const SettleRequest& req);
Error PrepareOutbox(const ctx::Context& ctx, Engine& e, const PullState& ps,
                    const ServerLimits& limits);
// Seals the detected changes (and a settlement's records) into outbox
// records; the report gets the local-only and rekey notices.
Error EnqueueChanges(const ctx::Context& ctx, Engine& e, detection& det, const PullState& ps,
                     Report& report, const ServerLimits& limits);
PushResult PushOutbox(const ctx::Context& ctx, Engine& e, const PullState& ps, Report& report,
                      const ServerLimits& limits, const std::optional<InputRequestPush>& input);
// Validates the cycle's audit events and queues them with the relay's
// audit rows.
// Events it cannot queue add the attention "audit_backlog" to report.
Error QueueCycleAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                      const std::vector<AuditEvent>& events, const ServerLimits& limits,
                      Report* report);
Error QueueMembershipAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                           const ServerLimits& limits);
Error AppendAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                  const ServerLimits& limits);
// Queues the audit events a pull raised (the audit outbox); events it
// cannot queue add the attention "audit_backlog" to report.
Error QueueAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                       const std::vector<AuditEvent>& events, const ServerLimits& limits,
                       Report* report);
// Runs body and then reports aliases that newly synced names shadow.
Error CheckAliasShadows(const ctx::Context& ctx, Engine& e, Report& report,
                        const std::function<Error()>& body);
// A stored "membership" alarm without the verifier mark is re-verified
// once; any other stored alarm is returned unchanged.
Error RecheckMembershipAlarm(const ctx::Context& ctx, Engine& e, std::chrono::nanoseconds wait,
                             const Error& stored);
Error ReconcileExposure(const ctx::Context& ctx, Engine& e);
struct SealKeyState {
  int64_t keyEpoch = 0;
  bool ready = false;
};
// Formerly ensureSealKey.
Result<SealKeyState> EnsureSealKey(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                   bool may_drain, Report& report, const ServerLimits& limits);
// True unless the error is or wraps an alarm, a cancellation or a deadline.
bool IsTransient(const Error& err);

// Sealed remote writes.
bool MayDrainSealed(const Engine& e, const SyncOptions& opts, const PullState& ps,
                    const ServerLimits& limits);
Result<sealedDrain> DrainSealed(const ctx::Context& ctx, Engine& e, detection& det,
                                const PullState& ps, const SyncOptions& opts,
                                const ServerLimits& limits);
Error FinishSealed(const ctx::Context& ctx, Engine& e, const PullState& ps,
                   const sealedDrain& drain, Report& report, const ServerLimits& limits);

}  // namespace zv::secretsync
