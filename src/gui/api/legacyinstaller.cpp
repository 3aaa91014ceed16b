/*
 * Turns the transition engine's install requests into one held batch of kit installs and joins the
 * results back to those requests. A run first goes through PreflightZolvaneProjections, which
 * checks each request, translates it and prepares the batch; InstallZolvanes or InstallZolvane
 * then consumes that batch through InstallHeld. The per-request check also stores the session that
 * the remote requests carry, so it has to come before they are built. Reviewed intents switch the
 * whole batch to remote installs, and a batch that never gets installed is closed on discard or
 * destruction.
 */
#include "gui/api/legacyinstaller.h"

#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "secrets/auth/store.h"

namespace zv::api {
namespace {

// The comparison is exact, so any other text, an empty one included, counts as a project install.
bool IsGlobal(const std::string& scope) { return scope == "global"; }

// Kit, runtime and scope are copied from the request and the rest from the engine's result, so the
// caller must pass two that belong together.
migrate::LegacyInstallResult JoinResult(const migrate::LegacyInstallRequest& req,
                                        const kitengine::AtomicKitInstallResult& a) {
  migrate::LegacyInstallResult r;
  r.Kit = req.Kit;
  r.Runtime = req.Runtime;
  r.Scope = req.Scope;
  r.OutputPath = a.OutputPath;
  r.FilesWritten = a.FilesWritten;
  r.Warnings = a.Warnings;
  r.Notices = a.Notices;
  return r;
}

}  // namespace

const Error& ErrActivationRuntimeRequired() {
  static const Error e = Error::Sentinel("migrate: selected activation runtime is required");
  return e;
}

// One activation without a runtime fails the whole list; no partial list is returned.
Result<std::vector<migrate::LegacyRemoteInstallIntent>> LegacyRemoteInstallIntents(
    const std::vector<RemoteKitActivationDTO>& activations) {
  std::vector<migrate::LegacyRemoteInstallIntent> out;
  for (const RemoteKitActivationDTO& a : activations) {
    std::string runtime(strutil::TrimSpace(a.Runtime));
    // The target only steps in when the trimmed runtime is empty: Runtime "  " with Target " codex
    // " gives "codex".
    if (runtime.empty()) runtime = std::string(strutil::TrimSpace(a.Target));
    if (runtime.empty()) return ErrActivationRuntimeRequired();
    migrate::LegacyRemoteInstallIntent i;
    i.Kit = a.KitID;
    i.Runtime = std::move(runtime);
    // These words must equal the scope text of the engine's requests, because the matching
    // compares them as plain text.
    i.Scope = a.Global ? "global" : "project";
    i.ProjectDir = a.ProjectDir;
    i.RegistryURL = a.RegistryURL;
    i.Channel = a.Channel;
    i.Version = a.Version;
    i.Force = a.Force;
    i.PluginMode = a.PluginMode;
    // The page's form cannot tell an absent list from an empty one; both
    // mean "no selection", which the intent keeps as absent.
    if (!a.Skills.empty()) i.Skills = a.Skills;
    if (!a.ExcludeSkills.empty()) i.ExcludeSkills = a.ExcludeSkills;
    out.push_back(std::move(i));
  }
  return out;
}

// Nothing is trimmed or normalised: an intent for "/work/a" does not match a request for
// "/work/a/".
Result<migrate::LegacyRemoteInstallIntent> MatchingLegacyRemoteIntent(
    const std::vector<migrate::LegacyRemoteInstallIntent>& intents,
    const migrate::LegacyInstallRequest& req) {
  for (const migrate::LegacyRemoteInstallIntent& i : intents) {
    if (i.Kit == req.Kit && i.Runtime == req.Runtime && i.Scope == req.Scope &&
        i.ProjectDir == req.ProjectDir)
      return i;
  }
  return Errorf("remote install: reviewed activation is missing for {}/{}/{}", req.Kit,
                req.Runtime, req.Scope);
}

Error ValidateLegacyRemoteBatch(const std::vector<migrate::LegacyRemoteInstallIntent>& intents,
                                const std::vector<migrate::LegacyInstallRequest>& reqs) {
  // Two empty lists fail as well, so this only fits a run that holds intents. Two intents against
  // three requests stop here, before any matching.
  if (intents.empty() || intents.size() != reqs.size())
    return Error::New("remote install: reviewed activation batch does not match the plan");
  for (const migrate::LegacyInstallRequest& r : reqs) {
    Result<migrate::LegacyRemoteInstallIntent> m = MatchingLegacyRemoteIntent(intents, r);
    if (!m.ok()) return m.error();
  }
  return {};
}

// Each member is filled on its own, so a caller can replace one step and keep the defaults for the
// others.
LegacyInstallerDeps CompleteLegacyInstallerDeps(LegacyInstallerDeps d) {
  if (!d.LoadSession) {
    // The store is opened on each call, so the session is read when a preflight runs and not when
    // the installer is built.
    d.LoadSession = []() -> Result<auth::Session> {
      Result<auth::Store> store = auth::DefaultAppStore();
      if (!store.ok()) return store.error();
      return store->Load();
    };
  }
  if (!d.Prepare) {
    d.Prepare = [](const ctx::Context& c,
                   const std::vector<kitengine::AtomicKitInstallRequest>& reqs) {
      return kitengine::PrepareKitRequestsAtomically(c, reqs);
    };
  }
  if (!d.PreflightWithRoots) {
    d.PreflightWithRoots = [](const ctx::Context& c,
                              const std::vector<kitengine::AtomicKitInstallRequest>& reqs) {
      return kitengine::PreflightKitRequestsAtomicallyWithOutputRoots(c, reqs);
    };
  }
  if (!d.Install) d.Install = kitengine::Install;
  if (!d.Close) d.Close = kitengine::Close;
  return d;
}

// The deps are completed here so that the methods can call them unchecked; calling an empty
// std::function would throw.
LegacyAPIInstaller::LegacyAPIInstaller(std::string current_version,
                                       std::vector<migrate::LegacyRemoteInstallIntent> intents,
                                       std::string kits_dir, LegacyInstallerDeps deps)
    : currentVersion_(std::move(current_version)),
      intents_(std::move(intents)),
      kitsDir_(std::move(kits_dir)),
      deps_(CompleteLegacyInstallerDeps(std::move(deps))) {}

// The discard still needs deps_ and prepared_, which C++ destroys only after this body has run.
LegacyAPIInstaller::~LegacyAPIInstaller() { DiscardPreparedZolvanes(); }

// Without intents only the kit ID is checked. With them the request must also match an intent, and
// the session must fit that intent's registry.
Error LegacyAPIInstaller::PreflightZolvane(const ctx::Context&,
                                           const migrate::LegacyInstallRequest& req) {
  if (Error err = kitloader::ValidateInstallableKitID(req.Kit))
    return Errorf("legacy migrate: {}", err);
  if (intents_.empty()) return {};
  Result<migrate::LegacyRemoteInstallIntent> intent = MatchingLegacyRemoteIntent(intents_, req);
  if (!intent.ok()) return intent.error();
  // A version of blanks counts as missing, and this is settled before the session is loaded.
  if (strutil::TrimSpace(currentVersion_).empty())
    return Error::New("remote install: current zv version is required");
  Result<auth::Session> session = deps_.LoadSession();
  if (!session.ok()) return session.error();
  if (Error err = auth::CheckSessionRegistry(intent->RegistryURL, *session)) return err;
  // Kept for RemoteRequests. With several requests each one loads a session again, and the last
  // one accepted stays.
  session_ = std::move(*session);
  return {};
}

// Copies session_ as it stands and loads none itself, so PreflightZolvane must have succeeded
// before for the requests to carry a session.
Result<std::vector<kitengine::AtomicKitInstallRequest>> LegacyAPIInstaller::RemoteRequests(
    const std::vector<migrate::LegacyInstallRequest>& reqs) const {
  if (Error err = ValidateLegacyRemoteBatch(intents_, reqs)) return err;
  std::vector<kitengine::AtomicKitInstallRequest> out;
  for (const migrate::LegacyInstallRequest& r : reqs) {
    ZV_ASSIGN_OR_RETURN(migrate::LegacyRemoteInstallIntent i,
                        MatchingLegacyRemoteIntent(intents_, r));
    kitengine::AtomicKitInstallRequest a;
    a.Kit = i.Kit;
    a.Target = i.Runtime;
    a.ProjectDir = i.ProjectDir;
    a.Global = IsGlobal(i.Scope);
    a.Force = i.Force;
    a.Selection.Include = i.Skills.value_or(std::vector<std::string>{});
    a.Selection.Exclude = i.ExcludeSkills.value_or(std::vector<std::string>{});
    a.Mode.PluginMode = i.PluginMode;
    // The user approved the delivery change when reviewing the transition.
    a.Mode.TransitionApproved = true;
    a.Mode.RemoteAuthSession = session_;
    a.Mode.LifecycleIntent = kMigrationOwnedIntent;
    a.Remote = true;
    a.RegistryURL = i.RegistryURL;
    a.Channel = i.Channel;
    a.Version = i.Version;
    a.CurrentVersion = currentVersion_;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<kitengine::AtomicKitInstallRequest>> LegacyAPIInstaller::ProjectionRequests(
    const std::vector<migrate::LegacyInstallRequest>& reqs) const {
  // A single intent makes the whole batch remote; local and remote installs are never mixed.
  if (!intents_.empty()) return RemoteRequests(reqs);
  std::vector<kitengine::AtomicKitInstallRequest> out;
  for (const migrate::LegacyInstallRequest& r : reqs) {
    kitengine::AtomicKitInstallRequest a;
    a.Kit = r.Kit;
    a.KitsDir = kitsDir_;
    a.Target = r.Runtime;
    a.ProjectDir = r.ProjectDir;
    a.Global = IsGlobal(r.Scope);
    a.Force = r.Force;
    a.Mode.PluginMode = r.PluginMode;
    // A local install counts as approved only when it asks for plugin delivery, unlike a remote
    // one, which is always marked approved.
    a.Mode.TransitionApproved = r.PluginMode;
    a.Mode.LifecycleIntent = kMigrationOwnedIntent;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<std::string>> LegacyAPIInstaller::PreflightZolvaneProjections(
    const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) {
  // The first request that fails ends the preflight before anything is prepared, and a batch held
  // from earlier stays untouched.
  for (const migrate::LegacyInstallRequest& r : reqs)
    if (Error err = PreflightZolvane(ctx, r)) return err;
  ZV_ASSIGN_OR_RETURN(std::vector<kitengine::AtomicKitInstallRequest> engine_reqs,
                      ProjectionRequests(reqs));
  // The new batch is prepared before the old one is discarded, so a failed preparation leaves the
  // old one held.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<kitengine::PreparedAtomicKitInstallBatch> batch,
                      deps_.Prepare(ctx, engine_reqs));
  // A second preflight replaces the batch; the one replaced is closed so
  // its snapshot folders do not outlive it.
  DiscardPreparedZolvanes();
  prepared_ = std::move(batch);
  // Reads through prepared_ because the move above has emptied the local pointer.
  return kitengine::OutputRoots(prepared_.get());
}

// Only checks and holds no batch, so an install after this call alone fails with the missing batch
// error. Local installs are refused here.
Error LegacyAPIInstaller::PreflightZolvanes(const ctx::Context& ctx,
                                            const std::vector<migrate::LegacyInstallRequest>& reqs) {
  if (intents_.empty())
    return Error::New(
        "legacy migrate: multiple full-migration installs require an atomic product coordinator");
  ZV_ASSIGN_OR_RETURN(std::vector<kitengine::AtomicKitInstallRequest> engine_reqs,
                      RemoteRequests(reqs));
  Result<std::vector<std::string>> roots = deps_.PreflightWithRoots(ctx, engine_reqs);
  return roots.ok() ? Error() : roots.error();
}

Result<std::vector<kitengine::AtomicKitInstallResult>> LegacyAPIInstaller::InstallHeld(
    const ctx::Context& ctx) {
  if (!prepared_) return Error::New("legacy migrate: prepared install batch is missing");
  // A failed install keeps the batch, so the discard on the way out closes it.
  ZV_ASSIGN_OR_RETURN(std::vector<kitengine::AtomicKitInstallResult> results,
                      deps_.Install(prepared_.get(), ctx));
  // Dropped without deps_.Close, which is kept for batches that were not installed. A second
  // install call then finds no batch.
  prepared_.reset();
  return results;
}

Result<std::vector<migrate::LegacyInstallResult>> LegacyAPIInstaller::InstallZolvanes(
    const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) {
  ZV_ASSIGN_OR_RETURN(std::vector<kitengine::AtomicKitInstallResult> results, InstallHeld(ctx));
  // This runs after the install, so the error does not mean that nothing was written.
  if (results.size() != reqs.size())
    return Errorf("legacy migrate: prepared install returned {} results for {} requests",
                  results.size(), reqs.size());
  std::vector<migrate::LegacyInstallResult> out;
  // Results are paired by position, so reqs must come in the same order as in the preflight that
  // prepared the batch.
  for (size_t i = 0; i < reqs.size(); ++i) out.push_back(JoinResult(reqs[i], results[i]));
  return out;
}

Result<migrate::LegacyInstallResult> LegacyAPIInstaller::InstallZolvane(
    const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::vector<kitengine::AtomicKitInstallResult> results, InstallHeld(ctx));
  // The request given here does not shape the install; the held batch does, so it must have been
  // prepared for this one request.
  if (results.size() != 1)
    return Errorf("legacy migrate: prepared install returned {} results for one request",
                  results.size());
  return JoinResult(req, results.front());
}

// Calling it again does no harm. An error from Close is dropped, and the batch is released either
// way.
void LegacyAPIInstaller::DiscardPreparedZolvanes() {
  if (!prepared_) return;
  (void)deps_.Close(prepared_.get());
  prepared_.reset();
}

}  // namespace zv::api
