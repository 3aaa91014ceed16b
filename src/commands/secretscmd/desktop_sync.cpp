/*
 * Runs sync, conflict settling, device approval and device removal for a window instead of a
 * terminal. Each action checks its input, opens an engine through Open (agent check, sync folder,
 * configuration, store target), calls the sync library and turns a failure into a typed error with
 * DesktopError. Approval takes two calls: PrepareApproval parks an open engine and the prepared
 * approval under a random handle, and ConfirmApproval takes them out once by that handle. That
 * parked approval is the state shared between calls, and mu_ guards it.
 */
#include "commands/secretscmd/desktop_sync.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "commands/secretscmd/desktop_steps.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_now.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/members.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvv1/random.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/recoverykey.h"

namespace zv::secretscmd {

namespace {

using std::chrono::seconds;

constexpr const char* kNowName = "secrets sync now";
constexpr const char* kSettleName = "secrets sync settle";
constexpr const char* kApproveName = "secrets devices approve";
constexpr const char* kRemoveName = "secrets devices remove";
constexpr auto kLockWait = kDesktopLockWait;

DesktopSyncResult ResultOf(const secretsync::Report& r) {
  DesktopSyncResult out;
  out.Pulled = r.Pulled;
  out.Pushed = r.Pushed;
  out.Applied = r.Applied;
  for (const auto& a : r.Attention) out.Attention.push_back({a.Code, a.Reason, a.ItemID});
  return out;
}

// A cycle that finished with items needing attention is a success here:
// the items are in the result.
Error UnlessAttention(std::string_view name, const Error& err) {
  // The code is read from the classified error, so classification has to come first. Code 12
  // becomes no error, and other failures are returned in classified form.
  if (!err) return {};
  Error classified = ClassifySyncError(name, err);
  return SyncExitCode(classified) == 12 ? Error() : classified;
}

// Accepts exactly "local" or "remote", or "branch:" followed by a valid id. The search is tied to
// position 0, so "xbranch:" plus an id is refused. ValidateID returns an error for a bad id, hence
// the negation.
bool ValidKeep(const std::string& keep) {
  if (keep == "local" || keep == "remote") return true;
  constexpr std::string_view kBranch = "branch:";
  if (keep.rfind(kBranch, 0) != 0) return false;
  return !zvv1::ValidateID(std::string_view(keep).substr(kBranch.size()));
}

Error CheckKeep(const std::string& keep) {
  if (ValidKeep(keep)) return {};
  return DesktopInvalid(kSettleName, "keep must be local, remote or branch:<conflict_id>");
}

// Compares two status readings and returns the conflict ids open in the first but not in the
// second. With item A holding c1 and c2 before and only c2 after, the result is c1. If A is gone
// from the second reading, both are returned. An id counts as still open only under the same item.
std::vector<std::string> ResolvedBetween(const secretsync::Status& before,
                                         const secretsync::Status& after) {
  auto open = [&](const std::string& item, const std::string& id) {
    for (const auto& c : after.Conflicts)
      if (c.ItemID == item &&
          std::find(c.ConflictIDs.begin(), c.ConflictIDs.end(), id) != c.ConflictIDs.end())
        return true;
    return false;
  };
  std::vector<std::string> out;
  for (const auto& c : before.Conflicts)
    for (const std::string& id : c.ConflictIDs)
      if (!open(c.ItemID, id)) out.push_back(id);
  return out;
}

}  // namespace

const DesktopSyncError* AsDesktopSyncError(const Error& err) {
  return errors::As<DesktopSyncError>(err);
}

Error DesktopError(std::string_view name, const Error& failure) {
  if (!failure) return {};
  // Callers also pass errors that DesktopInvalid or UnlessAttention already classified, so
  // classification must cope with its own output.
  Error classified = ClassifySyncError(name, failure);
  DesktopSyncError d;
  if (const SyncFailure* f = AsSyncFailure(classified)) {
    d.Code = f->code;
    // The server's code stands in when the failure has no reason of its own. An error that is
    // neither a SyncFailure nor carries an exit code keeps the default code 1.
    d.Reason = f->reason.empty() ? f->serverCode : f->reason;
  } else if (auto code = errors::ExitCode(classified)) {
    d.Code = *code;
  }
  // The classified error stays attached as the cause, so its details can still be found behind the
  // desktop payload.
  return Error::Typed(classified.Message(), d, {classified});
}

std::string ShortDeviceID(const std::string& id) { return id.substr(0, 8); }

Result<std::string> NewDesktopHandle() {
  std::string raw = zvv1::RandomBytes(16);
  // A short read is treated as a failed random source, so no handle with less than 16 bytes of
  // randomness is given out.
  if (raw.size() != 16) return Error::New("approval handle: the random source failed");
  std::string out;
  // The two-digit padding keeps the length fixed: byte 10 becomes "0a", not "a".
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// An empty clock falls back to the system clock, and an empty agent check makes SyncDir use
// RefuseAgent. The clock can be replaced because it decides when an approval expires.
DesktopSync::DesktopSync(std::string home, ConfigFn config, AgentCheck refuse_agent, Clock now)
    : home_(std::move(home)),
      config_(std::move(config)),
      refuseAgent_(std::move(refuse_agent)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// An approval may still be waiting with an open engine, which is closed here.
DesktopSync::~DesktopSync() { CancelApproval(); }

Result<std::string> DesktopSync::SyncDir(const ctx::Context& ctx, std::string_view name) {
  // An injected check reports only an error, so the exit code 6 and the reason are added here.
  // RefuseAgent takes the operation name and its error is returned as it is.
  if (refuseAgent_) {
    if (Error e = refuseAgent_(ctx)) return SyncError(name, 6, "agent_refused", e);
  } else if (Error e = RefuseAgent(ctx, name)) {
    return e;
  }
  std::error_code ec;
  auto dir = std::filesystem::absolute(home_ + "/secrets/sync", ec);
  if (ec) return CommandError(Errorf("{}: {}", name, Error::New(ec.message())), 5);
  // Normalising works on the text alone and does not resolve symbolic links: a home of "/h/./z"
  // gives "/h/z/secrets/sync".
  return dir.lexically_normal().string();
}

Result<SyncEnv> DesktopSync::Env(const ctx::Context& ctx, std::string_view name) {
  SyncEnv env;
  // The agent check inside SyncDir runs before the configuration is loaded, so a refused caller
  // never reaches config_.
  ZV_ASSIGN_OR_RETURN(env.dir, SyncDir(ctx, name));
  env.home = home_;
  auto cfg = config_();
  if (!cfg.ok()) {
    auto code = errors::ExitCode(cfg.error());
    // An exit code already set by the configuration loader is kept; 5 is used only when there is
    // none.
    return CommandError(cfg.error(), code.value_or(5));
  }
  env.store = *cfg;
  env.passphrase = cfg->Passphrase;
  ZV_ASSIGN_OR_RETURN(env.target, StoreTargetFor(home_, *cfg));
  return env;
}

Result<DesktopSync::Opened> DesktopSync::Open(const ctx::Context& ctx, std::string_view name) {
  Opened o;
  ZV_ASSIGN_OR_RETURN(o.env, Env(ctx, name));
  ZV_ASSIGN_OR_RETURN(o.sync, Ops().openEngine(ctx, SilentSyncRequest(ctx, name), o.env));
  return o;
}

Result<DesktopSyncResult> DesktopSync::SyncNow(const ctx::Context& ctx) {
  auto o = Open(ctx, kNowName);
  if (!o.ok()) return DesktopError(kNowName, o.error());
  secretsync::SyncOptions opts;
  opts.LockWait = kLockWait;
  secretsync::Report merged;
  // The cycle is passed as a callback that fills the report it is handed, and the result below is
  // built from merged.
  Error err = SyncNowThroughRateLimits(
      ctx,
      [&](const ctx::Context& c, secretsync::Report& r) {
        return o->sync.engine->SyncOnce(c, opts, r);
      },
      nullptr, merged);
  // Attention items do not end the action here, so merged is still turned into a result and
  // carries them to the page.
  if (Error e = UnlessAttention(kNowName, err)) return DesktopError(kNowName, e);
  return ResultOf(merged);
}

Result<DesktopSyncResult> DesktopSync::Settle(const ctx::Context& ctx, const std::string& name,
                                              const std::string& keep) {
  // Trimming only tests for a blank name; the engine receives the name as it was given.
  if (strutil::TrimSpace(name).empty())
    return DesktopError(kSettleName, DesktopInvalid(kSettleName, "name the secret to settle"));
  if (Error e = CheckKeep(keep)) return DesktopError(kSettleName, e);
  return SettleWith(ctx, keep, [&](secretsync::Engine& e, const secretsync::SyncOptions& opts,
                                   secretsync::Report& report) {
    return e.Settle(ctx, name, keep, opts, report);
  });
}

Result<DesktopSyncResult> DesktopSync::SettleItem(const ctx::Context& ctx,
                                                  const std::string& item_id,
                                                  const std::string& keep) {
  // Unlike the name in Settle, the id is trimmed for use as well as for the check, because the
  // engine gets the trimmed copy.
  std::string id(strutil::TrimSpace(item_id));
  if (zvv1::ValidateID(id))
    return DesktopError(kSettleName, DesktopInvalid(kSettleName, "choose the conflict to settle"));
  return SettleWith(ctx, keep, [&](secretsync::Engine& e, const secretsync::SyncOptions& opts,
                                   secretsync::Report& report) {
    return e.SettleItem(ctx, id, keep, opts, report);
  });
}

// Shared body of Settle and SettleItem, which differ only in the engine call they pass as action.
// The ids it reports as resolved come from comparing the status before and after that call, not
// from the engine's report.
Result<DesktopSyncResult> DesktopSync::SettleWith(const ctx::Context& ctx, const std::string& keep,
                                                  const SettleAction& action) {
  if (Error e = CheckKeep(keep)) return DesktopError(kSettleName, e);
  auto o = Open(ctx, kSettleName);
  if (!o.ok()) return DesktopError(kSettleName, o.error());
  auto status = [&]() -> Result<secretsync::Status> {
    auto st = secretsync::ReadSyncStatus(ctx, o->env.dir, false, o->env.target);
    if (!st.ok()) return SyncError(kSettleName, 5, "", st.error());
    return st;
  };
  // This reading must come before the action, since afterwards the settled conflicts can no longer
  // be listed.
  auto before = status();
  if (!before.ok()) return DesktopError(kSettleName, before.error());
  secretsync::SyncOptions opts;
  opts.LockWait = kLockWait;
  secretsync::Report report;
  Error err = action(*o->sync.engine, opts, report);
  if (Error e = UnlessAttention(kSettleName, err)) return DesktopError(kSettleName, e);
  // The action has already run here, so an error from this second reading does not mean that
  // nothing was settled.
  auto after = status();
  if (!after.ok()) return DesktopError(kSettleName, after.error());
  DesktopSyncResult out = ResultOf(report);
  out.Resolved = ResolvedBetween(*before, *after);
  return out;
}

Result<DesktopApprovalPrompt> DesktopSync::PrepareApproval(const ctx::Context& ctx,
                                                           const std::string& code) {
  std::string trimmed(strutil::TrimSpace(code));
  if (trimmed.empty())
    return DesktopError(kApproveName,
                        DesktopInvalid(kApproveName, "paste the join code the new device printed"));
  // From here on an earlier approval is given up, even if a later step fails. A blank code returns
  // before this and leaves the earlier one waiting.
  CancelApproval();
  auto o = Open(ctx, kApproveName);
  if (!o.ok()) return DesktopError(kApproveName, o.error());
  auto approval = secretsync::PrepareApproval(ctx, *o->sync.engine, trimmed, kLockWait);
  if (!approval.ok()) return DesktopError(kApproveName, approval.error());
  auto handle = NewDesktopHandle();
  if (!handle.ok()) return DesktopError(kApproveName, CommandError(handle.error(), 5));
  Pending p;
  p.handle = *handle;
  p.expires = now_() + kDesktopApprovalLife;
  DesktopApprovalPrompt prompt;
  prompt.Handle = p.handle;
  // The prompt is filled while approval still owns its data; it is moved into p further down.
  prompt.DeviceID = approval->DeviceID();
  prompt.ShortID = ShortDeviceID(prompt.DeviceID);
  prompt.Description = secrets::EscapeDisplayText(approval->Describe());
  prompt.SaysBrowser = approval->SaysBrowser();
  prompt.OfferCode = approval->OfferCode();
  prompt.SAS = approval->SAS();
  prompt.ExpiresAt = p.expires;
  p.approval = std::move(approval).value();
  p.engine = std::move(o->sync.engine);
  // Another call may have parked an approval since CancelApproval ran, so whatever is found is
  // taken out and its engine closed. Closing happens after the lock is released, so other callers
  // do not wait on it.
  std::optional<Pending> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    replaced = std::move(pending_);
    pending_ = std::move(p);
  }
  if (replaced && replaced->engine) (void)replaced->engine->Close();
  return prompt;
}

// Hands over the waiting approval only for its exact handle. A wrong or empty handle leaves it in
// place, while a match removes it, so a handle works once even if the confirmation then fails.
std::optional<DesktopSync::Pending> DesktopSync::TakePending(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_ || handle.empty() || pending_->handle != handle) return std::nullopt;
  std::optional<Pending> out = std::move(pending_);
  // A moved-from optional still counts as holding a value, so without the reset the next caller
  // would find an emptied approval.
  pending_.reset();
  return out;
}

Result<DesktopApproved> DesktopSync::ConfirmApproval(const ctx::Context& ctx,
                                                     const std::string& handle) {
  // A missing, mismatched or expired approval gives the same answer, since the remedy is the same
  // in each case.
  const Error none =
      DesktopInvalid(kApproveName, "no device approval is waiting; paste the join code again");
  std::optional<Pending> p = TakePending(handle);
  if (!p) return DesktopError(kApproveName, none);
  // Closes the engine on every way out, success included. It is declared after p and so is
  // destroyed first, while the engine it refers to still exists.
  struct Closer {
    Pending& p;
    ~Closer() {
      if (p.engine) (void)p.engine->Close();
    }
  } closer{*p};
  // The last moment still counts: prepared at 12:00:00 with a life of 300 seconds, an approval is
  // accepted at 12:05:00 and refused after that.
  if (now_() > p->expires) return DesktopError(kApproveName, none);
  auto added = secretsync::Approve(ctx, *p->engine, &p->approval, kLockWait);
  if (!added.ok()) return DesktopError(kApproveName, added.error());
  DesktopApproved out;
  out.DeviceID = added->DeviceID;
  out.ShortID = ShortDeviceID(added->DeviceID);
  out.MembershipSeq = added->MembershipSeq;
  return out;
}

// Does nothing when no approval waits, so it can be called repeatedly. The approval is taken out
// under the lock and its engine closed outside it.
void DesktopSync::CancelApproval() {
  std::optional<Pending> p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    p = std::move(pending_);
    pending_.reset();
  }
  if (p && p->engine) (void)p->engine->Close();
}


// Input is checked in full before an engine is opened, and the device is resolved before the
// sign-in is asked for, so a mistaken request ends early. The removal itself is the last step.
Result<DesktopRemoved> DesktopSync::RemoveDevice(const ctx::Context& ctx,
                                                 const DesktopRemoveRequest& req) {
  auto fail = [](const Error& e) { return DesktopError(kRemoveName, e); };
  std::string prefix(strutil::TrimSpace(req.DevicePrefix));
  if (prefix.empty()) return fail(DesktopInvalid(kRemoveName, "choose the device to remove"));
  const auto& reasons = secretsync::kRemovalReasons;
  if (std::find(std::begin(reasons), std::end(reasons), req.Reason) == std::end(reasons))
    return fail(DesktopInvalid(kRemoveName,
                               "reason must be lost, stolen, retired or compromised"));
  // Only the key is trimmed, as pasted text may carry blanks around it. The password is used
  // exactly as given, because blanks can be part of it.
  std::string_view keyText = strutil::TrimSpace(req.RecoveryKey);
  if (req.Password.empty() || keyText.empty())
    return fail(DesktopInvalid(kRemoveName,
                               "removing a device reseals the recovery bundle: enter the recovery "
                               "password and recovery key"));
  auto decoded = zvv1::DecodeRecoveryKey(keyText);
  if (!decoded.ok())
    return fail(DesktopInvalid(kRemoveName,
                               "the recovery key is not in the form the recovery kit prints"));
  secretsync::RemoveOptions ro;
  ro.RecoveryKey = std::move(decoded).value();
  // Both wipers are declared after ro, so they run before it is destroyed, on early returns as
  // well. They refer to the values inside ro, which must therefore not be moved elsewhere.
  zvv1::WipeOnExit keyWiped{*ro.RecoveryKey};
  ro.Password = req.Password;
  zvv1::WipeOnExit passwordWiped{ro.Password};
  ro.Reason = req.Reason;
  ro.LockWait = kLockWait;

  auto o = Open(ctx, kRemoveName);
  if (!o.ok()) return fail(o.error());
  auto id = secretsync::ResolveDevice(ctx, *o->sync.engine, prefix);
  if (!id.ok()) return fail(id.error());
  // The test needs the full resolved id, because a prefix alone does not show that it means this
  // device.
  if (*id == o->sync.cfg.DeviceID) return fail(secretsync::ErrCannotRemoveSelf());
  // The desktop never steps up: without an email sign-in the page runs the
  // sign-in by code and asks again.
  if (Error e = Ops().ensureRecoverySignIn(ctx, SignInRequest{}, o->sync.cfg.RegistryURL))
    return fail(e);
  ro.DeviceID = *id;
  secretsync::RemoveResult res;
  if (Error e = secretsync::RemoveDevice(ctx, *o->sync.engine, ro, res)) return fail(e);
  DesktopRemoved out;
  out.DeviceID = res.DeviceID;
  out.KeyEpoch = res.KeyEpoch;
  // The count comes from NeedsRotate and the list from NeedsRotateRefs, two separate fields, so do
  // not take one as the length of the other.
  out.NeedsRotateCount = static_cast<int>(res.NeedsRotate.size());
  out.NeedsRotateRefs = res.NeedsRotateRefs;
  return out;
}

}  // namespace zv::secretscmd
