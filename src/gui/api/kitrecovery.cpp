/*
 * Carries a kit action that needs a newer Zolvane through an application update and finishes it
 * afterwards. StartKitRecovery compares the running version with what the kits require, saves the
 * action as an intent under home_ and stages the release; RestartWhenSafe then quits the window
 * where that is possible, and ResumePendingKitAction, called in the updated process, claims the
 * intent and installs the kits. The intent on disk is what links the two processes, so its State
 * decides what each call may do. In memory, mu_ guards the quit callback and the staging flag.
 * Outside services come in through KitRecoveryDeps, and BindKitRecoveryAPI exposes the methods to
 * the page as JSON.
 */
#include "gui/api/kitrecovery.h"

#include <thread>

#include "base/strutil/strutil.h"
#include "gui/api/desktoplog.h"
#include "install/installtxn/lifecycle.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/httpx/httpx.h"
#include "platform/versioncmp/versioncmp.h"
#include "secrets/auth/store.h"
#include "state/backups/rollback_journal.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/channel.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/document.h"
#include "state/config/config.h"

namespace zv::api {
namespace {

// Counts every try, the first included, so a staging that keeps failing on the network is tried
// three times in all.
constexpr int kStagingAttempts = 3;
// Measured from the intent's CreatedAt, which later state changes leave alone, so a resume does
// not extend it.
constexpr auto kIntentLifetime = std::chrono::hours(24);

// The spelling matters: StatusFromIntent compares GOOS with "windows" to decide whether the window
// may quit by itself.
std::string RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

// A blank channel means "stable"; any other name passes through trimmed but unchecked, so " beta "
// becomes "beta".
std::string ChannelOr(const std::string& c) {
  std::string t = Trim(c);
  return t.empty() ? "stable" : t;
}

// Lookups holds one registry query per requested kit and runtime, KitIDs the distinct kits for
// display. The same kit requested for two runtimes gives two lookups but one ID.
struct Targets {
  std::vector<remote_registry::MaterializeParams> Lookups;
  std::vector<std::string> KitIDs;
};

// Keeps the order of first appearance, which is the order the status shows. The linear search is
// enough for the short lists handled here.
void AddKit(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Turns a request into registry lookups and doubles as its validation: an unknown kind, an empty
// list or a blank kit is an error, which PreflightKitAction reports as "unverifiable". Success
// with no lookups is possible too, and means that there is nothing to ask the registry.
Result<Targets> RecoveryTargets(const KitRecoveryRequestDTO& req) {
  Targets out;
  if (req.Kind == "install" || req.Kind == "onboarding") {
    // The size is checked before any entry is looked at, because each request later costs one
    // registry call.
    if (req.Requests.empty() || req.Requests.size() > static_cast<size_t>(kMaxRecoveryRequests)) {
      return Errorf("kit recovery: {} kit requests (want 1-{})", req.Requests.size(),
                    kMaxRecoveryRequests);
    }
    for (const RemoteKitActivationDTO& r : req.Requests) {
      std::string runtime = Trim(r.Runtime);
      // Runtime wins and Target is only the fallback, so a request that fills in just Target still
      // resolves. With both blank the whole request is refused, not only this entry.
      if (runtime.empty()) runtime = Trim(r.Target);
      std::string kit = Trim(r.KitID);
      if (kit.empty() || runtime.empty()) {
        return Error::New("kit recovery: each request needs a kit and a runtime");
      }
      remote_registry::MaterializeParams p;
      p.KitName = kit;
      p.Targets = {runtime};
      p.RegistryURL = r.RegistryURL;
      p.Channel = ChannelOr(r.Channel);
      p.Version = Trim(r.Version);
      out.Lookups.push_back(std::move(p));
      AddKit(out.KitIDs, kit);
    }
    return out;
  }
  if (req.Kind == "update_plan") {
    if (!req.UpdatePlan || req.UpdatePlan->KitIDs.empty()) {
      return Error::New("kit recovery: update needs at least one kit");
    }
    const KitUpdatePlanRequestDTO& plan = *req.UpdatePlan;
    // KitIDs stays empty on this path as well, so the status of a local plan names no kits.
    if (!plan.Remote) return out;  // a local plan needs no registry
    for (const std::string& kit : plan.KitIDs) {
      remote_registry::MaterializeParams p;
      p.KitName = kit;
      // Unlike an install, a plan may leave the runtime out; the lookup then goes out with no
      // targets.
      if (std::string rt = Trim(plan.Runtime); !rt.empty()) p.Targets = {rt};
      p.RegistryURL = plan.RegistryURL;
      p.Channel = ChannelOr(plan.Channel);
      p.Version = Trim(plan.Version);
      out.Lookups.push_back(std::move(p));
      AddKit(out.KitIDs, kit);
    }
    return out;
  }
  return Errorf("kit recovery: unknown kind {}", strutil::Quote(req.Kind));
}

// Decides whether ApplyWithRetry may try again. The release errors are ruled out first, so an
// error that also wraps ErrNetwork is still final when the signature, artifact, manifest or
// channel was at fault: downloading the same release again would not change that.
bool IsTransientNetworkError(const Error& err) {
  if (Is(err, binaryupdate::ErrSignatureVerification()) ||
      Is(err, binaryupdate::ErrInvalidArtifact()) || Is(err, binaryupdate::ErrInvalidManifest()) ||
      Is(err, binaryupdate::ErrUnsupportedReleaseChannel())) {
    return false;
  }
  return Is(err, httpx::ErrNetwork());
}

// An empty string is not a false word, so an unset variable leaves the setting it controls on.
bool FalseWord(const std::string& v) {
  std::string t = strutil::ToLower(strutil::TrimSpace(v));
  return t == "0" || t == "false";
}

}  // namespace

// Checks only the shape of the request. A missing or null "requests" or "updatePlan" counts as
// absent, while one malformed entry rejects the whole request. The kind is passed on as it is,
// since RecoveryTargets judges it together with the fields it needs.
Result<KitRecoveryRequestDTO> RecoveryRequestFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("kit recovery: request must be an object");
  KitRecoveryRequestDTO r;
  r.Kind = v.GetString("kind");
  if (const json::Value* reqs = v.Get("requests"); reqs != nullptr && !reqs->is_null()) {
    if (!reqs->is_array()) return Error::New("kit recovery: requests must be a list");
    for (const json::Value& a : reqs->as_array()) {
      Result<RemoteKitActivationDTO> act = ActivationFromJSON(a);
      if (!act.ok()) return act.error();
      r.Requests.push_back(std::move(*act));
    }
  }
  if (const json::Value* plan = v.Get("updatePlan"); plan != nullptr && !plan->is_null()) {
    Result<KitUpdatePlanRequestDTO> p = PlanRequestFromJSON(*plan);
    if (!p.ok()) return p.error();
    r.UpdatePlan = std::move(*p);
  }
  return r;
}

// State, current version and the two restart flags are written even when empty or false, so the
// page can read them without a presence test. The other fields are left out when empty.
json::Value RecoveryStatusToJSON(const KitRecoveryStatusDTO& s) {
  json::Object o{{"state", s.State}};
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o.Set(k, v);
  };
  opt("kind", s.Kind);
  if (!s.KitIDs.empty()) o.Set("kitIds", Strings(s.KitIDs));
  o.Set("currentVersion", s.CurrentVersion);
  opt("requiredVersion", s.RequiredVersion);
  opt("targetVersion", s.TargetVersion);
  opt("appChannel", s.AppChannel);
  opt("kitChannel", s.KitChannel);
  o.Set("autoRestart", s.AutoRestart);
  o.Set("unattendedRestart", s.UnattendedRestart);
  opt("deferReason", s.DeferReason);
  opt("installManager", s.InstallManager);
  opt("upgradeCommand", s.UpgradeCommand);
  opt("resumeAction", s.ResumeAction);
  if (s.UpdatePlan) o.Set("updatePlan", PlanRequestToJSON(*s.UpdatePlan));
  if (!s.Results.empty()) {
    json::Array rs;
    for (const InitResultDTO& r : s.Results) rs.push_back(InitResultToJSON(r));
    o.Set("results", json::Value(std::move(rs)));
  }
  opt("message", s.Message);
  return json::Value(std::move(o));
}

// Prepares free text for the log: with a home of /home/me, "/home/me/kits/a" becomes "~/kits/a".
// The home folder is replaced before the cut to 300 bytes; in the other order the cut could leave
// part of the path at the end, which the search would no longer match.
std::string RedactRecoveryDetail(const std::string& detail) {
  std::string out = detail;
  if (std::string home = env::UserHome(); !home.empty()) {
    // The search goes on one character past the "~" just written, so replaced text is not scanned
    // again and the loop ends.
    for (size_t pos = out.find(home); pos != std::string::npos; pos = out.find(home, pos + 1)) {
      out.replace(pos, home.size(), "~");
    }
  }
  if (out.size() > 300) out.resize(300);
  return out;
}

// Wires the real services. A null kits or updater leaves the matching functions empty instead of
// failing here, and the methods test for that: without an updater StartKitRecovery answers
// "update_unavailable", and without kits a resumed install ends as failed.
KitRecoveryDeps DefaultKitRecoveryDeps(std::shared_ptr<KitsAPI> kits, std::string home,
                                       std::shared_ptr<UpdaterAPI> updater) {
  KitRecoveryDeps d;
  d.RequiredVersion = [](const remote_registry::MaterializeParams& p, const auth::Session& s) {
    return remote_registry::RequiredCLIVersion(ctx::Context::Background(), &s, p);
  };
  // The session is read from the store on each call, so a sign-in made after startup is seen by
  // the next preflight.
  d.LoadSession = []() -> Result<auth::Session> {
    Result<auth::Store> store = auth::DefaultAppStore();
    if (!store.ok()) return store.error();
    return store->Load();
  };
  if (kits != nullptr) {
    d.Activate = [kits](const RemoteKitActivationDTO& r) { return kits->ActivateRemoteKit(r); };
  }
  // Returns (busy, known). It finds out by taking the lifecycle lock for at most half a second and
  // releasing it at once, so the answer is a snapshot and reserves nothing. Errors other than a
  // timeout or a busy lock give known = false, which RestartWhenSafe treats like busy.
  d.LifecycleBusy = [home]() -> std::pair<bool, bool> {
    ctx::Cancellable c =
        ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(500));
    Result<installtxn::ReleaseFunc> lock =
        installtxn::AcquireKitLifecycleLock(c.ctx, home, [](const std::string&) {});
    // Must be read before cancel(), because cancelling also sets the context's error and each
    // failed attempt would then look like a timeout.
    bool passed = !c.ctx.Err().ok();
    c.cancel();
    if (lock.ok()) {
      (*lock)();
      return {false, true};
    }
    if (passed || Is(lock.error(), installtxn::ErrKitLifecycleBusy())) return {true, true};
    return {false, false};
  };
  if (updater == nullptr) return d;
  // The desktop updater's own check, staging and rollback hold, so a
  // recovery asks exactly what the settings screen would.
  d.CheckUpdate = [updater]() -> Result<RecoveryUpdateCheck> {
    UpdateInfoDTO r = updater->CheckWithoutHold();
    RecoveryUpdateCheck out;
    out.Available = r.Available;
    out.CanApply = r.CanApply;
    out.Status = r.Status;
    out.Reason = r.Reason;
    out.LatestVersion = r.LatestVersion;
    out.Channel = r.Channel;
    out.InstallManager = r.InstallManager;
    out.UpgradeCommand = r.UpgradeCommand;
    return out;
  };
  d.ApplyUpdate = [updater](const std::string& target) -> Result<RecoveryStageResult> {
    Result<UpdateApplyResultDTO> r = updater->ApplyDesktopUpdate(true, target, true);
    if (!r.ok()) return r.error();
    return RecoveryStageResult{r->Applied, r->RestartRequired, r->Message, r->InstallManager,
                               r->UpgradeCommand};
  };
  d.RollbackHold = [updater]() -> std::optional<std::string> {
    RollbackHeldState hold = updater->RollbackHeld();
    if (!hold.Held) return std::nullopt;
    return hold.InProgress ? std::string("in_progress") : std::string("held");
  };
  return d;
}

// Fills the gaps in deps so that the methods can call Now, LifecycleBusy and ScheduleQuit without
// a null test. Log, Activate and the registry and updater functions may stay empty and are tested
// where they are used.
KitRecoveryAPI::KitRecoveryAPI(std::string home, std::string version, KitRecoveryDeps deps)
    : home_(std::move(home)), version_(std::move(version)), deps_(std::move(deps)) {
  if (deps_.GOOS.empty()) deps_.GOOS = RunningOS();
  if (!deps_.Now) deps_.Now = [] { return std::chrono::system_clock::now(); };
  // Busy and unknown: with no way to ask about the lifecycle lock, the window is not restarted
  // automatically.
  if (!deps_.LifecycleBusy) deps_.LifecycleBusy = [] { return std::make_pair(true, false); };
  if (!deps_.ScheduleQuit) {
    deps_.ScheduleQuit = [](std::function<void()> quit) {
      // The delay runs on a detached thread so that RestartWhenSafe can return its "restarting"
      // status to the page before the application goes away. The thread owns its copy of the
      // callback and does not touch this object, which may be gone by then.
      std::thread([quit = std::move(quit)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        quit();
      }).detach();
    };
  }
}

// A null callback is allowed and turns the automatic restart off: StatusFromIntent then reports
// AutoRestart as false and asks for a manual restart.
void KitRecoveryAPI::SetQuit(std::function<void()> quit) {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = std::move(quit);
}

void KitRecoveryAPI::Warn(const std::string& msg) const {
  if (deps_.Log != nullptr) deps_.Log->Warning(msg);
}

// Writes one line per step of the recovery. Only the detail text goes through
// RedactRecoveryDetail, so anything that may contain a path belongs there and not in the event
// name.
void KitRecoveryAPI::LogTransition(const std::string& event, const std::string& detail,
                                   const KitRecoveryStatusDTO& s) const {
  if (deps_.Log == nullptr) return;
  deps_.Log->Info("kit recovery event=" + event + " kind=" + s.Kind +
                  " kits=" + strutil::Join(s.KitIDs, ",") + " current=" + s.CurrentVersion +
                  " required=" + s.RequiredVersion + " target=" + s.TargetVersion +
                  " channel=" + s.AppChannel + " detail=" + RedactRecoveryDetail(detail));
}

KitRecoveryStatusDTO KitRecoveryAPI::None() const {
  KitRecoveryStatusDTO s;
  s.CurrentVersion = version_;
  return s;
}

// Reads the saved setting alone. The environment switch is applied in Enabled, so the settings
// screen shows the user's choice even while the switch overrides it.
Result<bool> KitRecoveryAPI::GetKitRecoveryEnabled() const {
  Result<std::string> path = config::ConfigPathForZolvaneHome(home_);
  if (!path.ok()) return path.error();
  Result<config::Config> cfg = config::LoadConfig(*path);
  if (!cfg.ok()) return cfg.error();
  return cfg->Updates.KitRecoveryEnabled();
}

// Loads the whole configuration before changing one field, so the other settings survive the save.
// If the load fails nothing is written, which keeps an unreadable file from being replaced by
// defaults.
Result<bool> KitRecoveryAPI::SetKitRecoveryEnabled(bool on) const {
  Result<std::string> path = config::ConfigPathForZolvaneHome(home_);
  if (!path.ok()) return path.error();
  Result<config::Config> cfg = config::LoadConfig(*path);
  if (!cfg.ok()) return cfg.error();
  cfg->Updates.KitRecovery = on;
  if (Error err = config::SaveConfig(*path, *cfg); !err.ok()) return err;
  return on;
}

// The environment can only turn recovery off. Any value other than empty, "0" or "false" does so,
// "no" included; otherwise the saved setting decides.
Result<bool> KitRecoveryAPI::Enabled() const {
  std::string off = strutil::ToLower(strutil::TrimSpace(env::Get("ZV_DISABLE_KIT_RECOVERY")));
  if (!off.empty() && off != "0" && off != "false") return false;
  return GetKitRecoveryEnabled();
}

// Answers whether the running version can carry out the action, without changing anything on disk.
// Failures become the state "unverifiable" with a message, not an error, and the first one ends
// the check: one kit that cannot be verified makes the whole action unverifiable.
KitRecoveryStatusDTO KitRecoveryAPI::PreflightKitAction(const KitRecoveryRequestDTO& req) const {
  KitRecoveryStatusDTO s = None();
  s.Kind = req.Kind;
  Result<Targets> targets = RecoveryTargets(req);
  if (!targets.ok()) {
    s.State = "unverifiable";
    s.Message = targets.error().Message();
    return s;
  }
  s.KitIDs = targets->KitIDs;
  // Decided before the session is loaded, so local plans and development builds pass without a
  // registry or a sign-in.
  if (targets->Lookups.empty() || versioncmp::IsDev(version_)) {
    s.State = "compatible";
    return s;
  }
  if (!deps_.LoadSession || !deps_.RequiredVersion) {
    s.State = "unverifiable";
    s.Message = "the kit registry is unavailable in this build";
    return s;
  }
  Result<auth::Session> session = deps_.LoadSession();
  if (!session.ok()) {
    s.State = "unverifiable";
    s.Message = session.error().Message();
    return s;
  }
  std::string highest, channel;
  // Looks for the strictest requirement of all kits. With 3.1.0, 3.4.0 and 3.2.0 the result is
  // 3.4.0 and the channel of the kit that asked for it; on a tie the first kit's channel stays. A
  // kit with no requirement is skipped. The parameters are copied because CurrentVersion is filled
  // in per lookup.
  for (remote_registry::MaterializeParams p : targets->Lookups) {
    p.CurrentVersion = version_;
    Result<std::string> need = deps_.RequiredVersion(p, *session);
    if (!need.ok()) {
      s.State = "unverifiable";
      s.Message = need.error().Message();
      return s;
    }
    std::string v = Trim(*need);
    if (v.empty()) continue;
    if (!versioncmp::IsValid(v)) {
      s.State = "unverifiable";
      s.Message = fmt::format("kit {} declares an invalid requiredCliVersion {}", p.KitName,
                              strutil::Quote(v));
      return s;
    }
    if (highest.empty() || versioncmp::Compare(v, highest) > 0) {
      highest = v;
      channel = p.Channel;
    }
  }
  s.RequiredVersion = highest;
  s.KitChannel = channel;
  // An invalid running version matters only once a kit has a requirement, since there is nothing
  // to compare it with before that.
  if (highest.empty()) {
    s.State = "compatible";
  } else if (!versioncmp::IsValid(version_)) {
    s.State = "unverifiable";
    s.Message = fmt::format("running Zolvane version {} is not valid semver", strutil::Quote(version_));
  } else {
    s.State = versioncmp::Compare(version_, highest) < 0 ? "upgrade_required" : "compatible";
  }
  return s;
}

// Only an active intent can expire, so a completed or failed outcome stays readable however old it
// is. The comparison is strict: at exactly 24 hours the intent still counts.
bool KitRecoveryAPI::Expired(const KitRecoveryIntent& in) const {
  return in.Active() && deps_.Now() - in.CreatedAt > kIntentLifetime;
}

// Translates a saved intent into what the page shows. It takes mu_ to look at the quit callback,
// so callers must not hold that mutex.
KitRecoveryStatusDTO KitRecoveryAPI::StatusFromIntent(const KitRecoveryIntent& in) const {
  KitRecoveryStatusDTO s = None();
  s.Kind = in.Kind;
  s.KitIDs = in.KitIDs;
  s.RequiredVersion = in.RequiredVersion;
  s.TargetVersion = in.TargetVersion;
  s.AppChannel = in.AppChannel;
  s.KitChannel = in.KitChannel;
  s.Message = in.LastError;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only where a quit hands over to the staged release can the window
    // finish the recovery by quitting itself.
    s.AutoRestart = deps_.GOOS == "windows" && quit_ != nullptr;
  }
  if (s.AutoRestart) {
    std::string v = env::Get("ZV_KIT_RECOVERY_UNATTENDED_RESTART");
    s.UnattendedRestart = !FalseWord(v);
  }
  if (in.Active()) {
    s.State = "waiting_for_safe_restart";
    if (!s.AutoRestart) s.DeferReason = "manual_restart_required";
  } else if (in.State == "completed") {
    s.State = "completed";
    // A plan is not applied by the recovery. The page gets it back together with "review_update",
    // so the user can confirm it on the new version.
    if (in.Kind == "update_plan") {
      s.ResumeAction = "review_update";
      s.UpdatePlan = in.UpdatePlan;
    }
  } else {
    s.State = "recovery_failed";
  }
  return s;
}

KitRecoveryStatusDTO KitRecoveryAPI::GetKitRecoveryStatus() const {
  auto in = ReadKitRecoveryIntent(home_);
  if (!in.ok() || !in->second || Expired(in->first)) return None();
  return StatusFromIntent(in->first);
}

// Tries again at once, without a pause, and only after a network error. Success or any other error
// returns immediately; when the attempts run out the last error is returned. The initial error is
// a placeholder that the first attempt overwrites.
Result<RecoveryStageResult> KitRecoveryAPI::ApplyWithRetry(const std::string& version) {
  Result<RecoveryStageResult> r = Error::New("kit recovery: no staging attempt ran");
  for (int attempt = 1; attempt <= kStagingAttempts; ++attempt) {
    r = deps_.ApplyUpdate(version);
    if (r.ok() || !IsTransientNetworkError(r.error())) return r;
    Warn("kit recovery: transient staging failure attempt=" + std::to_string(attempt));
  }
  return r;
}

Result<KitRecoveryStatusDTO> KitRecoveryAPI::StartKitRecovery(const KitRecoveryRequestDTO& req) {
  Result<bool> enabled = Enabled();
  if (!enabled.ok()) return enabled.error();
  if (!*enabled) {
    // The preflight still runs when recovery is off, so a compatible kit can go ahead. Only
    // "upgrade_required" is renamed, which tells the page that an update is needed but will not be
    // started for it.
    KitRecoveryStatusDTO s = PreflightKitAction(req);
    if (s.State == "upgrade_required") s.State = "disabled";
    return s;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (staging_) return GetKitRecoveryStatus();
    staging_ = true;
  }
  // Resets the flag on each of the many returns below. Its destructor locks mu_, so no later code
  // in this method may return while holding that mutex.
  struct Clear {
    KitRecoveryAPI* Self;
    ~Clear() {
      std::lock_guard<std::mutex> lock(Self->mu_);
      Self->staging_ = false;
    }
  } clear{this};

  if (auto in = ReadKitRecoveryIntent(home_); in.ok() && in->second && in->first.Active()) {
    return StatusFromIntent(in->first);
  }
  KitRecoveryStatusDTO s = PreflightKitAction(req);
  if (s.State != "upgrade_required") return s;
  LogTransition("upgrade_required", "", s);
  // Asked before the update check, so an installation held by a rollback contacts no release
  // channel and leaves no intent behind.
  if (deps_.RollbackHold) {
    if (std::optional<std::string> hold = deps_.RollbackHold()) {
      s.State = "rollback_in_progress";
      s.Message = *hold == "in_progress"
                      ? "a rollback to v2 is still in progress; finish it with `zv rollback --to "
                        "v2` before updating"
                      : "a rollback to v2 holds this installation off automatic updates; update "
                        "Zolvane from Settings to release it";
      return s;
    }
  }
  if (!deps_.CheckUpdate || !deps_.ApplyUpdate) {
    s.State = "update_unavailable";
    s.Message = "the Zolvane updater is unavailable in this build";
    return s;
  }
  Result<RecoveryUpdateCheck> check = deps_.CheckUpdate();
  if (!check.ok()) return check.error();
  s.TargetVersion = check->LatestVersion;
  s.AppChannel = check->Channel;
  // Tested before Available and CanApply, so that an installation owned by a package manager gets
  // the upgrade command to run instead of a plain "unavailable".
  if (check->Status == "managed-install") {
    s.State = "managed_install";
    s.InstallManager = check->InstallManager;
    s.UpgradeCommand = check->UpgradeCommand;
    return s;
  }
  if (!check->Available || !check->CanApply || !versioncmp::IsValid(check->LatestVersion)) {
    s.State = "update_unavailable";
    if (!check->Reason.empty()) {
      s.Message = check->Reason;
    } else if (check->Status == "current") {
      s.Message = "no newer signed Zolvane Desktop release is published on the " +
                  check->Channel + " channel";
    } else {
      s.Message = "the Zolvane release channel could not be verified";
    }
    return s;
  }
  // A newer release is not enough if it is still too old for the kit: with 3.4.0 required and
  // 3.3.2 published, staging would cost a restart and the resume would still be refused.
  if (versioncmp::Compare(check->LatestVersion, s.RequiredVersion) < 0) {
    s.State = "update_unavailable";
    s.Message = fmt::format("the newest Zolvane Desktop on the {} channel is {}; this kit needs {}",
                            check->Channel, check->LatestVersion, s.RequiredVersion);
    return s;
  }
  // Everything the next process needs is copied into the intent, including the full request,
  // because nothing in memory survives the restart.
  KitRecoveryIntent in;
  Result<std::string> id = NewKitRecoveryIntentID();
  if (!id.ok()) return id.error();
  std::string user_home = env::UserHome();
  if (user_home.empty()) {
    return Errorf("kit recovery: resolve user home: {}", Error::New("$HOME is not set"));
  }
  in.ID = *id;
  in.Kind = req.Kind;
  in.Requests = req.Requests;
  in.UpdatePlan = req.UpdatePlan;
  in.KitIDs = s.KitIDs;
  in.KitChannel = s.KitChannel;
  in.RequiredVersion = s.RequiredVersion;
  in.AppChannel = check->Channel;
  in.TargetVersion = check->LatestVersion;
  in.FromVersion = version_;
  in.HomeDir = user_home;
  in.ZolvaneHome = home_;
  in.State = "awaiting_restart";
  in.CreatedAt = in.UpdatedAt = deps_.Now();
  // Saved before staging starts. In the other order, a process that ended right after staging
  // would come back updated but with no record of the kit action.
  if (Error err = WriteKitRecoveryIntent(home_, in); !err.ok()) return err;
  LogTransition("preparing_update", "", s);
  Result<RecoveryStageResult> staged = ApplyWithRetry(check->LatestVersion);
  // Either flag counts as staged. A result that is ok but has neither set means that nothing was
  // prepared, and is handled like an error.
  if (!staged.ok() || (!staged->Applied && !staged->RestartRequired)) {
    // No stale "waiting" may outlive a staging that did not happen.
    (void)ClearKitRecoveryIntent(home_);
    s.State = "recovery_failed";
    if (staged.ok() && !staged->InstallManager.empty()) {
      s.State = "managed_install";
      s.InstallManager = staged->InstallManager;
      s.UpgradeCommand = staged->UpgradeCommand;
    }
    s.Message = staged.ok() ? staged->Message : staged.error().Message();
    LogTransition("update_failed", s.Message, s);
    return s;
  }
  KitRecoveryStatusDTO out = StatusFromIntent(in);
  LogTransition("update_staged", "", out);
  return out;
}

// Quits the window only if every condition holds; otherwise the status comes back with a
// DeferReason and the intent untouched, so the page can simply ask again later. The two flags are
// the page's own word on unsaved changes and running tasks.
KitRecoveryStatusDTO KitRecoveryAPI::RestartWhenSafe(bool no_unsaved_changes,
                                                     bool no_active_tasks) {
  auto in = ReadKitRecoveryIntent(home_);
  if (!in.ok() || !in->second || in->first.State != "awaiting_restart" || Expired(in->first)) {
    return GetKitRecoveryStatus();
  }
  KitRecoveryStatusDTO s = StatusFromIntent(in->first);
  std::function<void()> quit;
  bool staging = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit = quit_;
    staging = staging_;
  }
  if (!s.AutoRestart) {
    s.DeferReason = "manual_restart_required";
    return s;
  }
  // The staging flag is needed because the intent already says "awaiting_restart" while the
  // release is still being staged; quitting then would interrupt it.
  if (!no_unsaved_changes || !no_active_tasks || staging) {
    s.DeferReason = "desktop_busy";
    return s;
  }
  auto [busy, known] = deps_.LifecycleBusy();
  if (busy || !known) {
    s.DeferReason = "kit_lifecycle_busy";
    return s;
  }
  // Exists only in this reply. The saved intent stays at "awaiting_restart", which is the state
  // the next process must find in order to resume.
  s.State = "restarting";
  s.DeferReason.clear();
  LogTransition("restarting", "", s);
  deps_.ScheduleQuit(quit);
  return s;
}

// Lets one caller alone move the intent from "awaiting_restart" to "resuming". The intent is read
// again under the lifecycle lock, because the caller's copy may be stale: if two processes start
// together, the second finds "resuming" and gets false. False means there is nothing to claim, an
// error that the claim could not be made.
Result<bool> KitRecoveryAPI::ClaimResume(const std::string& id) {
  ctx::Cancellable c = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(30));
  Result<installtxn::ReleaseFunc> lock =
      installtxn::AcquireKitLifecycleLock(c.ctx, home_, [](const std::string&) {});
  if (!lock.ok()) {
    c.cancel();
    return Errorf("kit recovery: lock before resume: {}", lock.error());
  }
  // Gives the lock back on every return below, so it is not held while the kits are installed.
  struct Release {
    installtxn::ReleaseFunc Fn;
    std::function<void()> Cancel;
    ~Release() {
      Fn();
      Cancel();
    }
  } release{*lock, c.cancel};
  auto in = ReadKitRecoveryIntent(home_);
  if (!in.ok() || !in->second) return false;
  KitRecoveryIntent intent = in->first;
  if (intent.ID != id || intent.State != "awaiting_restart" || intent.Attempts != 0) return false;
  intent.State = "resuming";
  intent.Attempts = 1;
  intent.UpdatedAt = deps_.Now();
  if (Error err = WriteKitRecoveryIntent(home_, intent); !err.ok()) return err;
  return true;
}

// Records the outcome, where an ok error means success. The per-kit results go only into the
// returned status and not into the intent, so a later GetKitRecoveryStatus shows the state without
// them. A failed save is just logged, because the installs have already happened and the caller
// still needs their outcome.
KitRecoveryStatusDTO KitRecoveryAPI::Finish(KitRecoveryIntent in, const Error& err,
                                            std::vector<InitResultDTO> results) {
  in.UpdatedAt = deps_.Now();
  in.State = err.ok() ? "completed" : "failed";
  in.LastError = err.ok() ? "" : err.Message();
  if (Error werr = WriteKitRecoveryIntent(home_, in); !werr.ok()) {
    Warn("kit recovery: persist outcome failed error=" + werr.Message());
  }
  KitRecoveryStatusDTO s = StatusFromIntent(in);
  s.Results = std::move(results);
  LogTransition(s.State, in.LastError, s);
  return s;
}

// Meant to be called once the application has started again. The checks run from cheap to costly,
// and nothing is installed until the intent is claimed, the kits are verified again and the
// project folders are found. From the claim on, each outcome goes through Finish, so the intent
// does not stay at "resuming".
Result<KitRecoveryStatusDTO> KitRecoveryAPI::ResumePendingKitAction() {
  auto read = ReadKitRecoveryIntent(home_);
  if (!read.ok()) {
    Warn("kit recovery: discarding unreadable intent error=" + read.error().Message());
    (void)ClearKitRecoveryIntent(home_);
    return None();
  }
  if (!read->second) return None();
  KitRecoveryIntent in = read->first;
  // The status is built from the copy in memory, so clearing the file first does no harm. An
  // active intent would show as waiting for a restart, hence the state and defer reason are
  // overwritten.
  if (Expired(in)) {
    (void)ClearKitRecoveryIntent(home_);
    KitRecoveryStatusDTO s = StatusFromIntent(in);
    s.State = "recovery_failed";
    s.DeferReason.clear();
    s.Message = "the saved kit action expired after 24 hours; start it again from Kits";
    LogTransition("expired", "", s);
    return s;
  }
  // Not run again, because some of its installs may already have been done. It is closed as failed
  // and the decision is left to the user.
  if (in.State == "resuming") {
    return Finish(in,
                  Error::New("the previous resume was interrupted; check the kit on the Kits page "
                             "and install it again if needed"),
                  {});
  }
  if (in.State != "awaiting_restart") return StatusFromIntent(in);
  // The application was started again but is still the old version, for instance 3.3.2 with 3.4.0
  // required. The intent is kept unclaimed, so a later start on the new version can still resume
  // it. Development builds skip the comparison.
  if (!versioncmp::IsDev(version_) &&
      (!versioncmp::IsValid(version_) || versioncmp::Compare(version_, in.RequiredVersion) < 0)) {
    KitRecoveryStatusDTO s = StatusFromIntent(in);
    s.DeferReason = "update_not_yet_complete";
    return s;
  }
  Result<bool> claimed = ClaimResume(in.ID);
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return GetKitRecoveryStatus();
  // Brings the local copy in line with what ClaimResume saved, since Finish writes this copy back.
  in.State = "resuming";
  in.Attempts = 1;
  LogTransition("resuming", "", StatusFromIntent(in));
  KitRecoveryRequestDTO req{in.Kind, in.Requests, in.UpdatePlan};
  // Asked again because the registry may have changed since the intent was saved; the kit's newest
  // version may now require more than the release that was installed.
  KitRecoveryStatusDTO pre = PreflightKitAction(req);
  if (pre.State == "upgrade_required") {
    return Finish(in,
                  Error::New(fmt::format("the kit now requires Zolvane {}; running {}",
                                         pre.RequiredVersion, version_)),
                  {});
  }
  if (pre.State != "compatible") {
    return Finish(in, Error::New("could not re-verify the kit before resuming: " + pre.Message), {});
  }
  if (in.Kind == "update_plan") return Finish(in, {}, {});
  // All folders are checked before the first install, so a missing one does not leave the action
  // half done. Global requests have no project folder to check.
  for (const RemoteKitActivationDTO& r : in.Requests) {
    if (r.Global) continue;
    Result<fsutil::FileInfo> info = fsutil::Stat(Trim(r.ProjectDir));
    if (Trim(r.ProjectDir).empty() || !info.ok() || !info->IsDir()) {
      return Finish(
          in, Error::New("the project folder saved for this kit action is no longer available"),
          {});
    }
  }
  if (!deps_.Activate) return Finish(in, Error::New("kit install is unavailable in this build"), {});
  std::vector<InitResultDTO> results;
  for (const RemoteKitActivationDTO& r : in.Requests) {
    Result<InitResultDTO> res = deps_.Activate(r);
    // Stops at the first failure and undoes nothing. If the second of three requests fails, the
    // status is failed and its results hold the first one.
    if (!res.ok()) return Finish(in, res.error(), std::move(results));
    results.push_back(std::move(*res));
  }
  return Finish(in, {}, std::move(results));
}

// Forgets the saved action whatever its state. If the file cannot be removed the error is
// returned, since the intent would otherwise show up again.
Result<KitRecoveryStatusDTO> KitRecoveryAPI::DismissKitRecovery() {
  if (Error err = ClearKitRecoveryIntent(home_); !err.ok()) return err;
  return None();
}

// Each method holds a shared pointer to the API, so the object lives as long as its bindings. The
// two helpers turn statuses into JSON and read the first argument as a request; a bad argument is
// refused before the API is called.
std::shared_ptr<BoundObject> BindKitRecoveryAPI(std::shared_ptr<KitRecoveryAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "KitRecoveryAPI";
  auto status = [](Result<KitRecoveryStatusDTO> r) -> Result<json::Value> {
    if (!r.ok()) return r.error();
    return RecoveryStatusToJSON(*r);
  };
  auto request = [](const json::Array& args) -> Result<KitRecoveryRequestDTO> {
    if (args.empty()) return Error::New("kit recovery: request is required");
    return RecoveryRequestFromJSON(args[0]);
  };
  obj->Methods["GetKitRecoveryEnabled"] = [api](const json::Array&) -> Result<json::Value> {
    Result<bool> on = api->GetKitRecoveryEnabled();
    if (!on.ok()) return on.error();
    return json::Value(*on);
  };
  obj->Methods["SetKitRecoveryEnabled"] = [api](const json::Array& args) -> Result<json::Value> {
    Result<bool> want = BoolArg(args, 0, "SetKitRecoveryEnabled");
    if (!want.ok()) return want.error();
    Result<bool> on = api->SetKitRecoveryEnabled(*want);
    if (!on.ok()) return on.error();
    return json::Value(*on);
  };
  obj->Methods["PreflightKitAction"] = [api, request](const json::Array& args) -> Result<json::Value> {
    Result<KitRecoveryRequestDTO> req = request(args);
    if (!req.ok()) return req.error();
    return RecoveryStatusToJSON(api->PreflightKitAction(*req));
  };
  obj->Methods["StartKitRecovery"] = [api, request, status](const json::Array& args) {
    Result<KitRecoveryRequestDTO> req = request(args);
    if (!req.ok()) return Result<json::Value>(req.error());
    return status(api->StartKitRecovery(*req));
  };
  obj->Methods["GetKitRecoveryStatus"] = [api](const json::Array&) -> Result<json::Value> {
    return RecoveryStatusToJSON(api->GetKitRecoveryStatus());
  };
  obj->Methods["RestartWhenSafe"] = [api](const json::Array& args) -> Result<json::Value> {
    // Anything but a real true counts as "not confirmed", so a missing argument or a string such
    // as "true" defers the restart instead of quitting over unsaved work.
    bool unsaved = false, tasks = false;
    if (!args.empty() && args[0].is_object()) {
      const json::Value* a = args[0].Get("noUnsavedChanges");
      const json::Value* b = args[0].Get("noActiveTasks");
      unsaved = a != nullptr && a->is_bool() && a->as_bool();
      tasks = b != nullptr && b->is_bool() && b->as_bool();
    }
    return RecoveryStatusToJSON(api->RestartWhenSafe(unsaved, tasks));
  };
  obj->Methods["ResumePendingKitAction"] = [api, status](const json::Array&) {
    return status(api->ResumePendingKitAction());
  };
  obj->Methods["DismissKitRecovery"] = [api, status](const json::Array&) {
    return status(api->DismissKitRecovery());
  };
  return obj;
}

}  // namespace zv::api
