/*
 * Replays the membership log from its first event, picks out what this device did and turns that
 * into audit rows for the outbox. AuditMembers keeps roles and device owners between events, since
 * a later event may name only the account it touches, and MembershipAuditEvents builds rows from
 * the changes it reports. QueueMembershipAuditEvents stores the rows and the audited count in one
 * transaction. The functions after it add sending and differ in how they take failure:
 * RecordMembershipAudit drops the errors FatalAfterLanding lets go, while AuditBeforeKeySwitch
 * returns a queueing error as it is and fails if the rows still do not fit.
 */
#include "secrets/secretsync/membershipaudit.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/audit.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/readers.h"

namespace zv::secretsync {

namespace {

// A text member of an event body, or nothing.
std::optional<std::string> BodyText(const zvv1::Object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

// Reports a body whose devices cannot be read as the alarm, in place of the reader's own error.
Result<std::vector<zvv1::DeviceRecord>> added(const zvv1::MembershipEvent& ev) {
  auto a = zvv1::AddedDevices(ev);
  if (!a.ok()) return alarm("membership");
  return std::move(a).value();
}

AuditEvent event(std::string type, std::string_view device_id, int64_t ts) {
  AuditEvent ev;
  ev.Type = std::move(type);
  ev.DeviceID = std::string(device_id);
  ev.TS = ts;
  return ev;
}

}  // namespace

// Moves the maps forward by one event, so events must come in log order from genesis. An alarm can
// leave the maps half changed, as when genesis devices are stored before the owner is found
// missing; the tracker must not be used after one.
Result<MemberChange> AuditMembers::Apply(const zvv1::MembershipEvent& ev) {
  MemberChange out;
  const std::string& t = ev.Type;
  if (t == "genesis" || t == "device_add") {
    ZV_ASSIGN_OR_RETURN(auto devs, added(ev));
    for (const auto& d : devs) devices_[d.DeviceID] = d.Account;
    if (t == "genesis") {
      auto owner = BodyText(ev.Body, "owner_account");
      if (!owner) return alarm("membership");
      roles_[*owner] = "owner";
    }
    return out;
  }
  if (t == "member_add") {
    ZV_ASSIGN_OR_RETURN(auto devs, added(ev));
    auto account = BodyText(ev.Body, "account");
    auto role = BodyText(ev.Body, "role");
    // A member must arrive with at least one device; device_add has no such check.
    if (!account || !role || devs.empty()) return alarm("membership");
    for (const auto& d : devs) {
      devices_[d.DeviceID] = d.Account;
      out.devices.push_back(d.DeviceID);
    }
    std::sort(out.devices.begin(), out.devices.end());
    roles_[*account] = *role;
    out.account = *account;
    out.role = *role;
    out.member = true;
    return out;
  }
  if (t == "role_set") {
    auto account = BodyText(ev.Body, "account");
    auto role = BodyText(ev.Body, "role");
    if (!account || !role) return alarm("membership");
    auto held = roles_.find(*account);
    // Only an account already in the map can change role, because the old role goes into the audit
    // row. It is copied out before the overwrite.
    if (held == roles_.end()) return alarm("membership");
    out.previousRole = held->second;
    held->second = *role;
    out.account = *account;
    out.role = *role;
    out.member = true;
    return out;
  }
  if (t == "device_remove") {
    auto id = BodyText(ev.Body, "device_id");
    if (!id) return alarm("membership");
    // An unknown id erases nothing and raises no alarm. The account keeps its role even when this
    // was its last device.
    devices_.erase(*id);
    return out;
  }
  if (t == "member_remove") {
    auto account = BodyText(ev.Body, "account");
    if (!account || roles_.count(*account) == 0) return alarm("membership");
    roles_.erase(*account);
    // The event names only the account, so its devices are found by their owner. erase returns the
    // next iterator, hence the step forward only when nothing was erased.
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (it->second == *account) {
        out.devices.push_back(it->first);  // the map is ascending
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
    out.account = *account;
    out.member = true;
    return out;
  }
  // Other types, such as rekey, touch neither map and give an empty change, not an alarm.
  return out;
}

Result<std::vector<AuditEvent>> MembershipAuditEvents(
    const std::vector<zvv1::MembershipEvent>& events, std::string_view device_id, size_t first) {
  AuditMembers members;
  std::set<std::string> recovery;
  std::vector<AuditEvent> out;
  for (size_t i = 0; i < events.size(); ++i) {
    const zvv1::MembershipEvent& ev = events[i];
    ZV_TRY_STATUS(TrackRecoveryAuthor(recovery, ev));
    ZV_ASSIGN_OR_RETURN(MemberChange change, members.Apply(ev));
    // The skip comes after Apply: with first = 5, events 0 to 4 still fill the maps, so a
    // member_remove at 5 can list a device added at 2.
    if (i < first) continue;
    std::vector<AuditEvent> made;
    // The author here is the recovery key's id, so the branch for this device's own events would
    // miss it. Recovery of another device makes no row.
    if (ev.Type == "device_add" && recovery.count(ev.Author) > 0) {
      ZV_ASSIGN_OR_RETURN(auto devs, added(ev));
      for (const auto& d : devs) {
        if (d.DeviceID == device_id) made.push_back(event("recover", device_id, ev.TS));
      }
    } else if (ev.Author == device_id) {
      if (ev.Type == "device_add") {
        ZV_ASSIGN_OR_RETURN(auto devs, added(ev));
        for (const auto& d : devs) {
          made.push_back(event("device_add", device_id, ev.TS));
          made.back().SubjectDeviceID = d.DeviceID;
        }
      } else if (ev.Type == "device_remove") {
        auto id = BodyText(ev.Body, "device_id");
        // ValidateID returns an error for a bad id, so a true value here means the id is refused.
        if (!id || zvv1::ValidateID(*id)) return alarm("membership");
        made.push_back(event("device_remove", device_id, ev.TS));
        made.back().SubjectDeviceID = *id;
      } else if (ev.Type == "member_add" || ev.Type == "member_remove") {
        const bool add = ev.Type == "member_add";
        AuditEvent m = event(ev.Type, device_id, ev.TS);
        m.Account = change.account;
        if (add) m.Role = change.role;
        if (!change.devices.empty()) m.SubjectDeviceIDs = change.devices;
        made.push_back(std::move(m));
        // Removing a member with two devices makes three rows: one member_remove naming both, then
        // a device_remove for each.
        for (const std::string& d : change.devices) {
          made.push_back(event(add ? "device_add" : "device_remove", device_id, ev.TS));
          made.back().SubjectDeviceID = d;
        }
      } else if (ev.Type == "role_set") {
        AuditEvent m = event("role_set", device_id, ev.TS);
        m.Account = change.account;
        m.Role = change.role;
        m.PreviousRole = change.previousRole;
        made.push_back(std::move(m));
      } else if (ev.Type == "rekey" || ev.Type == "recovery_rotate") {
        made.push_back(event(ev.Type, device_id, ev.TS));
      }
    }
    // One row that fails validation fails the whole call, so the caller queues none of them.
    for (AuditEvent& m : made) {
      ZV_TRY_STATUS(m.Validate());
      out.push_back(std::move(m));
    }
  }
  return out;
}

Result<bool> QueueMembershipAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                        const ServerLimits& limits) {
  // Stays true when the log holds nothing new, so the caller does not mistake that for a full
  // outbox.
  bool queued = true;
  Error err = e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "audit_membership_seq"));
    const int64_t done = seq.value_or(0);
    const int64_t total = static_cast<int64_t>(ps.mv.events.size());
    if (done >= total) return {};
    // With a stored count of 5 and a log of 8, this builds rows for events 5, 6 and 7, and the
    // count then becomes 8. A negative count is raised to 0, since the cast to size_t would make
    // it a huge index and skip every event.
    ZV_ASSIGN_OR_RETURN(std::vector<AuditEvent> events,
                        MembershipAuditEvents(ps.mv.events, e.cfg.DeviceID,
                                              static_cast<size_t>(std::max<int64_t>(0, done))));
    ZV_ASSIGN_OR_RETURN(queued, EnqueueAuditEventsTx(ctx, tx, e, ps, events, true, limits));
    // Not all fit: nothing was queued, and the meta stays for the next run.
    if (!queued) return {};
    // The count is of log events, not rows, so it also passes over events of other devices that
    // made no row.
    return RollbackAlarm(tx.SetMetaInt(ctx, "audit_membership_seq", total));
  });
  if (err) return err;
  return queued;
}

Error QueueMembershipAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                           const ServerLimits& limits) {
  auto queued = QueueMembershipAuditEvents(ctx, e, ps, limits);
  return queued.ok() ? Error() : queued.error();
}

Error SendQueuedAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                      const ServerLimits& limits) {
  return FatalAfterLanding(AppendAudit(ctx, e, ps, limits));
}

Error RecordMembershipAudit(const ctx::Context& ctx, Engine& e, const PullState& ps,
                            const ServerLimits& limits) {
  auto queued = QueueMembershipAuditEvents(ctx, e, ps, limits);
  // An error dropped here ends the call as a success with nothing sent. A full outbox is not an
  // error, so the send still runs in that case.
  if (!queued.ok()) return FatalAfterLanding(queued.error());
  return SendQueuedAudit(ctx, e, ps, limits);
}

Error AuditBeforeKeySwitch(const ctx::Context& ctx, Engine& e, const PullState& ps,
                           const ServerLimits& limits) {
  ZV_ASSIGN_OR_RETURN(bool queued, QueueMembershipAuditEvents(ctx, e, ps, limits));
  // Sending sits between the two tries because it may clear enough of the outbox for the second
  // one to fit. A send error that FatalAfterLanding drops does not stop the call; what decides is
  // whether the rows could be queued.
  ZV_TRY_STATUS(SendQueuedAudit(ctx, e, ps, limits));
  if (queued) return {};
  ZV_ASSIGN_OR_RETURN(queued, QueueMembershipAuditEvents(ctx, e, ps, limits));
  if (queued) return {};
  return Errorf("{}: the audit outbox is full; resume once the audit stream accepts entries",
                ErrRotationStopped());
}

}  // namespace zv::secretsync
