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

struct pullState;
struct AuditEvent;

// What the sealed drain did.
struct sealedDrain {
  bool wrote = false;
  bool heldDeletes = false;
  std::set<std::string> raise;
  std::vector<sealedHandling> handled;  // in queue order
};

// What the push returns: the first single-row error and a fatal one.
struct pushResult {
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
Error reconcile(const ctx::Context& ctx, Engine& e, detection& det, const pullState& ps,
                Report& report);
Error PrepareSettle(const ctx::Context& ctx, Engine& e, detection& det, const pullState& ps,
                    const settleRequest& req);
Error prepareOutbox(const ctx::Context& ctx, Engine& e, const pullState& ps,
                    const serverLimits& limits);
// Seals the detected changes (and a settlement's records) into outbox
// records; the report gets the local-only and rekey notices.
Error EnqueueChanges(const ctx::Context& ctx, Engine& e, detection& det, const pullState& ps,
                     Report& report, const serverLimits& limits);
pushResult PushOutbox(const ctx::Context& ctx, Engine& e, const pullState& ps, Report& report,
                      const serverLimits& limits, const std::optional<InputRequestPush>& input);
// Validates the cycle's audit events and queues them with the relay's
// audit rows.
// Events it cannot queue add the attention "audit_backlog" to report.
Error QueueCycleAudit(const ctx::Context& ctx, Engine& e, const pullState& ps,
                      const std::vector<AuditEvent>& events, const serverLimits& limits,
                      Report* report);
Error QueueMembershipAudit(const ctx::Context& ctx, Engine& e, const pullState& ps,
                           const serverLimits& limits);
Error AppendAudit(const ctx::Context& ctx, Engine& e, const pullState& ps,
                  const serverLimits& limits);
// Queues the audit events a pull raised (the audit outbox); events it
// cannot queue add the attention "audit_backlog" to report.
Error QueueAuditEvents(const ctx::Context& ctx, Engine& e, const pullState& ps,
                       const std::vector<AuditEvent>& events, const serverLimits& limits,
                       Report* report);
// Runs body and then reports aliases that newly synced names shadow.
Error CheckAliasShadows(const ctx::Context& ctx, Engine& e, Report& report,
                        const std::function<Error()>& body);
// A stored "membership" alarm without the verifier mark is re-verified
// once; any other stored alarm is returned unchanged.
Error RecheckMembershipAlarm(const ctx::Context& ctx, Engine& e, std::chrono::nanoseconds wait,
                             const Error& stored);
Error ReconcileExposure(const ctx::Context& ctx, Engine& e);
struct sealKeyState {
  int64_t keyEpoch = 0;
  bool ready = false;
};
// Formerly ensureSealKey.
Result<sealKeyState> EnsureSealKey(const ctx::Context& ctx, Engine& e, const pullState& ps,
                                   bool may_drain, Report& report, const serverLimits& limits);
// True unless the error is or wraps an alarm, a cancellation or a deadline.
bool IsTransient(const Error& err);

// Sealed remote writes.
bool MayDrainSealed(const Engine& e, const SyncOptions& opts, const pullState& ps,
                    const serverLimits& limits);
Result<sealedDrain> DrainSealed(const ctx::Context& ctx, Engine& e, detection& det,
                                const pullState& ps, const SyncOptions& opts,
                                const serverLimits& limits);
Error FinishSealed(const ctx::Context& ctx, Engine& e, const pullState& ps,
                   const sealedDrain& drain, Report& report, const serverLimits& limits);

}  // namespace zv::secretsync
