// The audit of membership changes: the changes this device made itself
// (devices and members added or removed, roles, key changes) and its own
// arrival through recovery are derived from the verified membership log and
// queued into the audit stream exactly once per membership event.
//
// "audit_membership_seq" counts the log events already audited. It moves
// to the log's length in the same write transaction that queues the events
// between, so a failed run queues nothing and the next run sees the same
// events again, and two runs never queue one event twice.
//
// Once a membership change has landed on the vault, a failure of its audit
// no longer fails the operation (the rows go out with a later cycle),
// except an integrity alarm, this device's removal and a corrupt state.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/zvv1/membership.h"

namespace zv::secretsync {

struct PullState;

// What one member event changed.
struct MemberChange {
  std::string account;
  std::string role;
  std::string previousRole;
  std::vector<std::string> devices;  // ascending
  bool member = false;               // a member event changed something
};

// Roles by account and the account of every device, as the log builds
// them from its first event.
class AuditMembers {
 public:
  // A body this tracker cannot follow is the alarm "membership".
  Result<MemberChange> Apply(const zvv1::MembershipEvent& ev);

 private:
  std::map<std::string, std::string> roles_;
  std::map<std::string, std::string> devices_;  // device id -> account
};

// The audit events of the log events at first and after, in log order.
// Formerly membershipAuditEvents.
Result<std::vector<AuditEvent>> MembershipAuditEvents(
    const std::vector<zvv1::MembershipEvent>& events, std::string_view device_id, size_t first);
// Queues the events not yet audited (strict mode) in one write transaction;
// false when the audit outbox could not take them all (nothing queued).
Result<bool> QueueMembershipAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                        const ServerLimits& limits);
// Sends the queued audit rows; failures through FatalAfterLanding.
Error SendQueuedAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                      const ServerLimits& limits);
// After a landed membership change: queue, then send.
Error RecordMembershipAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            const ServerLimits& limits);
// Before a device key rotation switches keys: every pending membership
// audit event queued and sent, or ErrRotationStopped.
Error AuditBeforeKeySwitch(const ctx::Context& ctx, Engine& e, const PullState& ps,
                           const ServerLimits& limits);
// Failures after a landed change pass through FatalAfterLanding
// (membershipchange.h): only alarms, removal and corrupt state stay.

}  // namespace zv::secretsync
