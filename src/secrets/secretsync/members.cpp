/*
 * Lists the vault's devices and accounts and carries out changes to accounts. Listings run inside
 * a state View and take membership from VerifiedState. Changes are written as plan builders handed
 * to AppendMembership: each checks the PullState it is given and returns an empty plan when there
 * is nothing left to post. RemoveMember supplies a check and a post callback to RunRemoval, then
 * reads the stored log again to report which devices went.
 */
#include "secrets/secretsync/members.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/checkpoint.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/nametags.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"

namespace zv::secretsync {

namespace {

constexpr size_t kShortIDLen = 8;
// Counted in bytes, not characters; an account of exactly 256 bytes still passes.
constexpr size_t kMaxAccountBytes = 256;

// An id shorter than 8 characters comes back whole.
std::string ShortId(std::string_view id) { return std::string(id.substr(0, kShortIDLen)); }

bool KnownRole(std::string_view role) {
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

bool IsHumanOwner(const zvv1::DeviceRecord& d) { return d.Role == "owner" && d.Kind == "human"; }

// The result points into s.Members, so it is valid only while that state lives unchanged; null
// means the account is not a member.
const zvv1::Member* FindMember(const zvv1::MembershipState& s, std::string_view account) {
  for (const zvv1::Member& m : s.Members) {
    if (m.Account == account) return &m;
  }
  return nullptr;
}

// A device that has left the state gives false, which makes RoleSetFenced pass over its role
// changes.
bool IsCurrentDeviceOf(const zvv1::MembershipState& s, std::string_view device_id,
                       std::string_view account) {
  const zvv1::DeviceRecord* d = s.FindDevice(device_id);
  return d != nullptr && d->Account == account;
}

// An owner account may step down only while another account keeps a human
// owner device, or nobody could change the vault's membership any more.
Error CheckDemotion(const zvv1::MembershipState& s, const zvv1::Member& m, std::string_view role) {
  // Only a step from owner to another role is checked. If account A has a human owner device and
  // account B has only an owner device of another kind, demoting A finds no match below and is
  // refused.
  if (m.Role != "owner" || role == "owner") return {};
  for (const zvv1::DeviceRecord& d : s.Devices) {
    if (d.Account != m.Account && IsHumanOwner(d)) return {};
  }
  return ErrLastOwner();
}

// Whether the member's role is already set with a fence. Role changes made
// before fenced ones existed are set again so the vault can hold the
// member's older records against a position.
bool RoleSetFenced(const zvv1::MembershipState& s, std::string_view account) {
  // The change with the highest ChangedSeq among the account's current devices decides. With an
  // unfenced change at 4 and a fenced one at 9 the answer is true; the other way round it is
  // false. With no change at all it is true, as there is nothing to set again.
  const zvv1::RoleChange* latest = nullptr;
  for (const zvv1::RoleChange& rc : s.RoleChanges) {
    if (!IsCurrentDeviceOf(s, rc.DeviceID, account)) continue;
    if (latest == nullptr || rc.ChangedSeq > latest->ChangedSeq) latest = &rc;
  }
  return latest == nullptr || latest->Fenced();
}

// The fence is taken from the same pulled state the caller has just checked. The optional is
// filled whenever this succeeds, so SetMemberRole may add to its body without testing it.
Result<std::optional<EventPlan>> AccountEvent(const PullState& ps, std::string typ,
                                              const std::string& account) {
  EventPlan p;
  p.typ = std::move(typ);
  p.body = FenceOf(ps);
  p.body["account"] = account;
  return std::optional<EventPlan>(std::move(p));
}

// Looks through the whole log, so an account that was removed and later added again matches too.
// CheckMemberRemovable therefore asks FindMember first.
bool HasMemberRemove(const MembershipView& view, std::string_view account) {
  for (const zvv1::MembershipEvent& ev : view.events) {
    if (ev.Type != "member_remove") continue;
    auto it = ev.Body.find("account");
    if (it != ev.Body.end() && it->second.is_string() && it->second.as_string() == account) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::vector<DeviceInfo>> StoredDevices(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                              const Config& cfg) {
  // The verified state alone decides which devices are listed; labels and history only add details
  // to them.
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipState s, VerifiedState(ctx, tx, e));
  ZV_ASSIGN_OR_RETURN(auto labels, tx.DeviceLabels(ctx));
  std::vector<DeviceInfo> out;
  for (const zvv1::DeviceRecord& d : s.Devices) {
    DeviceInfo info;
    info.DeviceID = d.DeviceID;
    info.ShortID = ShortId(d.DeviceID);
    if (auto it = labels.find(d.DeviceID); it != labels.end()) info.Label = it->second;
    // A hint drawn from the label text alone, by exact match: "browser" in lower case does not
    // count.
    info.SaysBrowser = info.Label == "Browser";
    info.Role = d.Role;
    info.Kind = d.Kind;
    info.ThisDevice = d.DeviceID == cfg.DeviceID;
    ZV_ASSIGN_OR_RETURN(auto history, tx.DeviceHistory(ctx, d.DeviceID));
    // A device that was added more than once has several rows, and the last is taken as its
    // current one, so this relies on DeviceHistory listing the oldest first.
    if (!history.empty()) {
      info.AddedSeq = history.back().AddedSeq;
      info.AddedByRecovery = history.back().AddedByRecovery;
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<DeviceInfo>> Devices(const ctx::Context& ctx, Engine& e) {
  std::vector<DeviceInfo> out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(out, StoredDevices(ctx, tx, e, e.cfg));
    return {};
  }));
  return out;
}

Result<std::string> ResolveDevice(const ctx::Context& ctx, Engine& e, std::string_view prefix) {
  // A blank prefix is refused here, since an empty one would match each device in the vault. For
  // two spaces, "ab12" and one space, first is 2 and the last kept index is 5, so 5 - 2 + 1 = 4
  // characters remain.
  const size_t first = prefix.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return ErrNoSuchDevice();
  prefix = prefix.substr(first, prefix.find_last_not_of(" \t\r\n") - first + 1);
  std::vector<std::string> hits;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(zvv1::MembershipState s, VerifiedState(ctx, tx, e));
    for (const zvv1::DeviceRecord& d : s.Devices) {
      // The comparison is case sensitive, and a prefix longer than the id cannot match because
      // substr stops at the id's end.
      if (std::string_view(d.DeviceID).substr(0, prefix.size()) == prefix) {
        hits.push_back(d.DeviceID);
      }
    }
    return {};
  }));
  if (hits.empty()) return ErrNoSuchDevice();
  if (hits.size() > 1) return ErrAmbiguousDevice();
  return hits.front();
}

MembersView MembersViewOf(std::string_view this_device, const zvv1::MembershipState& state) {
  MembersView v;
  v.VaultKind = state.VaultKind;
  v.OwnerAccount = state.OwnerAccount;
  v.KeyEpoch = state.KeyEpoch;
  v.RekeyRequired = state.RekeyRequired;
  // When this device is not in the state, this_account stays empty and the test below marks no
  // member as its own, not even one whose account is empty.
  const zvv1::DeviceRecord* self = state.FindDevice(this_device);
  const std::string this_account = self != nullptr ? self->Account : "";
  for (const zvv1::Member& m : state.Members) {
    MemberInfo info;
    info.Account = m.Account;
    info.Role = m.Role;
    info.ThisAccount = !this_account.empty() && m.Account == this_account;
    for (const zvv1::DeviceRecord& d : state.Devices) {
      if (d.Account == m.Account) info.Devices.push_back(ShortId(d.DeviceID));
    }
    std::sort(info.Devices.begin(), info.Devices.end());
    v.Members.push_back(std::move(info));
  }
  return v;
}

Result<MembersView> Members(const ctx::Context& ctx, Engine& e) {
  MembersView out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(zvv1::MembershipState s, VerifiedState(ctx, tx, e));
    out = MembersViewOf(e.cfg.DeviceID, s);
    return {};
  }));
  return out;
}

// The vault kind is tested first, so a vault that is not shared gives ErrNotShared even if this
// device is gone from it. Success also proves that FindDevice finds this device, which
// CheckMemberRemovable relies on.
Error CheckMayChangeMembers(const Engine& e, const zvv1::MembershipState& state) {
  if (state.VaultKind != "shared") return ErrNotShared();
  const zvv1::DeviceRecord* self = state.FindDevice(e.cfg.DeviceID);
  if (self == nullptr) return ErrDeviceRemoved();
  if (!IsHumanOwner(*self)) return ErrNotHumanOwner();
  return {};
}

Result<SetRoleResult> SetMemberRole(const ctx::Context& ctx, Engine& e,
                                    const SetRoleOptions& opts) {
  if (opts.Account.empty() || opts.Account.size() > kMaxAccountBytes) {
    return Errorf("{}: an account is required", ErrInvalidOptions());
  }
  if (!KnownRole(opts.Role)) {
    return Errorf("{}: role must be owner, editor or reader", ErrInvalidOptions());
  }
  SetRoleResult res;
  res.Account = opts.Account;
  res.Role = opts.Role;
  // Guards PreviousRole if the plan is built more than once: a later pull may already show the new
  // role, so only the role seen first is kept.
  bool first = true;
  const PlanBuilder plan = [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
    const zvv1::MembershipState& s = ps.mv.state;
    ZV_TRY_STATUS(CheckMayChangeMembers(e, s));
    const zvv1::Member* m = FindMember(s, opts.Account);
    if (m == nullptr) return ErrNotMember();
    if (std::exchange(first, false)) res.PreviousRole = m->Role;
    // An equal role alone is not enough to skip: an editor set to editor is posted again if the
    // latest change has no fence.
    if (m->Role == opts.Role && RoleSetFenced(s, opts.Account)) return std::optional<EventPlan>();
    ZV_TRY_STATUS(CheckDemotion(s, *m, opts.Role));
    ZV_ASSIGN_OR_RETURN(std::optional<EventPlan> p, AccountEvent(ps, "role_set", opts.Account));
    p->body["role"] = opts.Role;
    return p;
  };
  Report report;
  Error err =
      LockedOp(ctx, e, opts.LockWait, report, [&](Report& r, const ServerLimits& limits) -> Error {
        ZV_ASSIGN_OR_RETURN(int64_t seq, AppendMembership(ctx, e, r, limits, plan));
        res.MembershipSeq = seq;
        // A negative seq means the plan was empty and nothing was posted.
        res.Changed = seq >= 0;
        // Pulling after the append lets the checkpoint and the audit cover the new event. These
        // steps also run when nothing was posted, so repeating a call that failed here can still
        // complete them.
        ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
        ZV_TRY_STATUS(RecordCheckpoint(ctx, e, CheckpointInputOf(ps)));
        return RecordMembershipAudit(ctx, e, ps, limits);
      });
  if (err) return err;
  return res;
}

// Resume only lifts the need for an account; the length limit and the checks on the secrets apply
// either way.
Status RemoveMemberOptions::Validate() const {
  if (Account.empty() && !Resume) {
    return Errorf("{}: an account to remove is required", ErrInvalidOptions());
  }
  if (Account.size() > kMaxAccountBytes) {
    return Errorf("{}: the account is too long", ErrInvalidOptions());
  }
  return ValidateBundleSecrets(Password, RecoveryKey, NewRecoveryKey, WriteKit);
}

Error RemoveMember(const ctx::Context& ctx, Engine& e, const RemoveMemberOptions& opts,
                   RemoveMemberResult& res) {
  // Reset before validation, so a caller that reuses the result object never sees values of an
  // earlier call beside an error.
  res = RemoveMemberResult{};
  ZV_TRY_STATUS(opts.Validate());
  res.Account = opts.Account;
  RemovalPlan plan;
  plan.Password = opts.Password;
  plan.RecoveryKey = opts.RecoveryKey;
  plan.WriteKit = opts.WriteKit;
  plan.NewRecoveryKey = opts.NewRecoveryKey;
  plan.LockWait = opts.LockWait;
  // Both callbacks hold references to this call's arguments, so the plan must not outlive the
  // call. With an empty account the check passes at once and no post step is set, which leaves a
  // bare resume to what RunRemoval finds.
  plan.check = [&](const PullState& ps) { return CheckMemberRemovable(e, ps.mv, opts.Account); };
  if (!opts.Account.empty()) {
    plan.post = [&](Report& r, const ServerLimits& limits) {
      return PostMemberRemoval(ctx, e, r, limits, opts.Account);
    };
  }
  ZV_ASSIGN_OR_RETURN(RemovalOutcome out, RunRemoval(ctx, e, plan));
  res.KeyEpoch = out.keyEpoch;
  res.NeedsRotate = std::move(out.needsRotate);
  res.BundleSeq = out.bundleSeq;
  res.KitWritten = out.kitWritten;
  // Without an account, the outcome has to say what was removed. If it was not reported, the
  // rotate list is dropped; otherwise the account is taken over, or failing that the single
  // device.
  if (opts.Account.empty()) {
    if (!out.reported) {
      res.NeedsRotate.clear();
    } else if (!out.removed.account.empty()) {
      res.Account = out.removed.account;
    } else if (!out.removed.deviceID.empty()) {
      res.DeviceIDs = {out.removed.deviceID};
    }
  }
  // By now the removed devices are no longer in the current state, so they are read back from the
  // log. This also serves an account just learned from a resumed removal.
  if (!res.Account.empty()) {
    ZV_ASSIGN_OR_RETURN(res.DeviceIDs, RemovedDevicesOf(ctx, e, res.Account));
  }
  // Done after the list may have been cleared, so that the refs match the items returned.
  ZV_ASSIGN_OR_RETURN(res.NeedsRotateRefs, RefsOfItems(ctx, e, res.NeedsRotate));
  return {};
}

Error CheckMemberRemovable(const Engine& e, const MembershipView& view, std::string_view account) {
  if (account.empty()) return {};
  const zvv1::MembershipState& s = view.state;
  ZV_TRY_STATUS(CheckMayChangeMembers(e, s));
  // The pointer needs no test because CheckMayChangeMembers has already found this device. An
  // owner cannot remove the account it belongs to.
  if (s.FindDevice(e.cfg.DeviceID)->Account == account) return ErrCannotRemoveOwnAccount();
  if (FindMember(s, account) != nullptr) return {};
  // Its removal landed already: finish what followed it.
  if (HasMemberRemove(view, account)) return {};
  return ErrNotMember();
}

Error PostMemberRemoval(const ctx::Context& ctx, Engine& e, Report& report,
                        const ServerLimits& limits, const std::string& account) {
  auto posted = AppendMembership(ctx, e, report, limits,
                                 [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
                                   // An account that is already gone yields no event, so running
                                   // the step again posts no second removal.
                                   if (FindMember(ps.mv.state, account) == nullptr) {
                                     return std::optional<EventPlan>();
                                   }
                                   return AccountEvent(ps, "member_remove", account);
                                 });
  if (!posted.ok()) return posted.error();
  return e.Crash("after_remove_posted");
}

Result<std::vector<std::string>> RemovedDevicesOf(const ctx::Context& ctx, Engine& e,
                                                  std::string_view account) {
  std::vector<std::string> out;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(MembershipView view, StoredMembership(ctx, tx));
    // Each event is replayed from the start, not just the removals, because the device list of an
    // account builds up from earlier events. The assignment overwrites: if the account lost {a} at
    // 5 and, after joining again, {b, c} at 9, the result is {b, c}. An account never removed
    // gives an empty list.
    AuditMembers replay;
    for (const zvv1::MembershipEvent& ev : view.events) {
      ZV_ASSIGN_OR_RETURN(MemberChange change, replay.Apply(ev));
      if (ev.Type == "member_remove" && change.account == account) out = change.devices;
    }
    return {};
  }));
  return out;
}

}  // namespace zv::secretsync
