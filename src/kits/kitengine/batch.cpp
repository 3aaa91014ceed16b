/*
 * Turns a list of install requests into one all-or-nothing run, in two phases that share a batch
 * object. Preparing checks each request, freezes its kit source into a private snapshot, learns
 * the output roots from a dry run and resolves the routes. Installing checks the mode transitions
 * again, gives the transaction runner one begin and run pair per request, and collects the results
 * in request order. Both phases reach the install run through the services table kept in the
 * batch. The snapshots must live until the install ends, because the stored parameters point into
 * them; closing the batch removes them.
 */
#include "kits/kitengine/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/apply.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/batch.h"
#include "install/installtxn/preflight.h"
#include "install/skillstore/mode.h"
#include "kits/kitengine/paths.h"
#include "kits/kitprovenance/kitprovenance.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/backups/util.h"

namespace zv::kitengine {

namespace fs = std::filesystem;

namespace {

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

// Best effort: the error code overload keeps a file system error from being thrown, and the code
// is dropped so that a failed clean-up does not replace the result or error the caller is about to
// return.
void RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The parent folder the route resolution is handed as its build parent.
Result<std::string> AtomicInstallParentDir(runtimeinfo::Destination destination,
                                           const InstallRequest& p) {
  // Only the first target decides the folder, which is enough here because preparation puts
  // exactly one target into the request.
  const std::string target = p.targets.empty() ? std::string() : p.targets.front();
  // A row that takes plugins is placed by the destination.
  if (framework::BehaviourOf(target).plugin_delivery != nullptr) {
    // A plugin-taking target with any other kind of destination drops through to the adapter path
    // at the end.
    if (runtimeinfo::IsNativeDestination(destination) ||
        runtimeinfo::IsPluginDestination(destination)) {
      auto roots = kitengine::ResolveInstallRoots(p.kitName, target, destination, p.baseDir);
      if (!roots.ok()) return roots.error();
      // The resolver gives a pair of roots: a native user-wide install is placed by the second
      // one, the other destinations handled here by the first. What is returned is the folder that
      // holds the root, not the root itself.
      if (destination.IsNative() && destination.IsUserWide())
        return pathx::Dir(roots.value().second);
      return pathx::Dir(roots.value().first);
    }
  }
  Result<std::string> path =
      kitengine::ResolveAdapterInstallPath(p.kitName, target, p.global, p.baseDir);
  if (!path.ok()) return path.error();
  return pathx::Dir(path.value());
}

// Equal strings match at once, otherwise both paths are compared after cleaning. An empty path
// matches only another empty path; the guard keeps it out of the cleaned comparison, where it
// could be taken for a real folder.
bool SameProject(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return !a.empty() && !b.empty() && pathx::Clean(a) == pathx::Clean(b);
}

}  // namespace

AtomicBatchServices DefaultAtomicBatchServices() {
  AtomicBatchServices s;
  s.run = [](const ctx::Context& ctx, InstallRequest p) { return RunInstall(ctx, std::move(p)); };
  // The download result is copied into the batch's own struct, with its Root becoming the kits
  // directory that the install will read.
  s.materialize_remote = [](const ctx::Context& ctx,
                            const InstallRequest& p) -> Result<MaterializedRemoteKit> {
    auto m = kitprovenance::MaterializeRemoteKit(
        ctx, RemoteSourceRequest(p), InstalledKitLookupFor(kitengine::DefaultEmitterLookup()));
    if (!m.ok()) return m.error();
    return MaterializedRemoteKit{m.value().Root, m.value().provenance, m.value().Notices};
  };
  s.detect_transition =
      [](const ctx::Context&,
         const InstallRequest&) -> Result<installtxn::PendingInstallModeTransition> {
    return installtxn::PendingInstallModeTransition{};
  };
  s.check_transition = [](const ctx::Context&, const InstallRequest&,
                          const installtxn::PendingInstallModeTransition&) { return Error(); };
  s.store_enabled_for = [](bool global, const std::string& folder) {
    return skillstore::EnabledFor(global, folder);
  };
  // The force flag picks one of two modes, while the no-backup flag is passed on separately, so
  // either can be set without the other.
  s.check_alias_collisions = [](const std::vector<SkillProjectionPlan>& plans, bool force,
                                 bool no_backup) {
    SkillAliasRequest req;
    req.mode = force ? SkillAliasMode::ExplicitForce : SkillAliasMode::NoOverwrite;
    req.noBackup = no_backup;
    return CheckSkillAliasCollisions(plans, req);
  };
  s.routes = InstallRouteServices(kitengine::DefaultEmitterLookup());
  s.emit_paths = InstallEmitPathServices(kitengine::DefaultEmitterLookup());
  // The home is looked up when the slot is called, not when the table is built.
  s.product_home = [] { return framework::ResolveZolvaneHome(""); };
  return s;
}

// ---- Companions and output roots ------------------------------------------------

std::vector<std::string> AtomicCompanionTargets(const std::vector<AtomicKitInstallRequest>& reqs,
                                                size_t index) {
  // The requests arrive here untrimmed, because preparation trims only its own copy. Both sides
  // are therefore trimmed before comparing. The result keeps request order and any duplicates.
  // With requests (k, A, user-wide), (k, B, user-wide) and (k, C, project), index 0 yields just B.
  std::vector<std::string> out;
  if (index >= reqs.size()) return out;
  const AtomicKitInstallRequest& me = reqs[index];
  const std::string kit = Trim(me.Kit);
  const std::string project = Trim(me.ProjectDir);
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (i == index) continue;
    const AtomicKitInstallRequest& o = reqs[i];
    if (o.Global != me.Global || Trim(o.Kit) != kit) continue;
    // The project folder matters only for project installs; two user-wide requests for one kit are
    // companions whatever their ProjectDir holds.
    if (!me.Global && !SameProject(Trim(o.ProjectDir), project)) continue;
    out.push_back(Trim(o.Target));
  }
  return out;
}

// Installs of one batch can share a root, so the joined list is passed through UniqueEmitPaths.
// Close does not touch outputRoots, so the answer is the same before and after it.
std::vector<std::string> OutputRoots(const PreparedAtomicKitInstallBatch* batch) {
  if (batch == nullptr) return {};
  std::vector<std::string> all;
  for (const PreparedAtomicKitInstall& p : batch->prepared) {
    all.insert(all.end(), p.outputRoots.begin(), p.outputRoots.end());
  }
  return installtxn::UniqueEmitPaths(all);
}

// A folder that can't be removed does not stop the loop: the remaining snapshots are still tried
// and the errors are joined at the end.
Error Close(PreparedAtomicKitInstallBatch* batch) {
  if (batch == nullptr) return {};
  std::vector<Error> errs;
  for (PreparedAtomicKitInstall& p : batch->prepared) {
    if (p.snapshotDir.empty()) continue;
    std::error_code ec;
    fs::remove_all(p.snapshotDir, ec);
    if (ec) {
      errs.push_back(Error::New(fmt::format("remove kit source snapshot {}: {}",
                                            strutil::Quote(p.snapshotDir), ec.message())));
    }
    // Clearing the name is what makes a second Close do nothing, including the one from the
    // destructor. It happens after a failed removal too, so a leftover folder is reported once and
    // not retried.
    p.snapshotDir.clear();
  }
  return backups::JoinErrors(std::move(errs));
}

// A destructor has no way to return the error, so it is dropped; callers that want to know about
// leftover snapshots must call Close themselves.
PreparedAtomicKitInstallBatch::~PreparedAtomicKitInstallBatch() { (void)Close(this); }

// ---- Source snapshot -------------------------------------------------------------

Result<KitSourceSnapshot> SnapshotAtomicKitSource(const ctx::Context& ctx,
                                                  const kitsource::Source* source,
                                                  const std::string& kit) {
  if (source == nullptr) return Error::New("kit source is required");
  // Copying needs a listing of the kit's files, so a source that can't be walked is refused before
  // a folder is created.
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*source);
  if (walker == nullptr) {
    return Error::New("kit source cannot produce a stable directory snapshot");
  }
  Result<std::vector<std::string>> chain = kitloader::DependencyChain(ctx, *source, kit);
  if (!chain.ok()) return chain.error();
  std::vector<std::string> ids = std::move(chain).value();
  // Each kit gets its own sub-folder, so the order of the dependency chain has no meaning for the
  // copy. Sorting gives a fixed copy order, and with it a fixed choice of which kit's error is
  // reported first.
  std::sort(ids.begin(), ids.end());
  Result<std::string> dir = installtxn::MakePrivateTempDir(installtxn::kAtomicKitSourcePrefix);
  if (!dir.ok()) return dir.error();
  // From here on the temporary folder exists, so every error return has to go through this helper
  // or the folder stays behind.
  auto fail = [&](Error e) -> Result<KitSourceSnapshot> {
    RemoveTree(dir.value());
    return e;
  };
  for (const std::string& id : ids) {
    kitsource::KitID kid(id);
    // The id becomes a folder name in the next step, so it must be valid before it is joined to
    // the snapshot path.
    if (Error e = kid.Validate()) return fail(e);
    const std::string kit_dir = pathx::Join({dir.value(), id});
    if (Error e = fsutil::MkdirAll(kit_dir, 0700)) return fail(e);
    // For each file the relative path is checked before it is read, and the destination is worked
    // out from the kit's own sub-folder before it is written. An error from any of these steps is
    // returned to the walker and, once reported by it, discards the whole snapshot.
    Error walked = walker->WalkDir(ctx, kid, "", [&](const std::string& rel) -> Error {
      if (Error e = installtxn::CheckSnapshotSourcePath(rel)) return e;
      Result<std::string> data = source->Read(ctx, kid, rel);
      if (!data.ok()) return data.error();
      Result<std::string> dest = installtxn::SnapshotDestination(kit_dir, rel);
      if (!dest.ok()) return dest.error();
      return installtxn::WriteSnapshotFile(dest.value(), data.value());
    });
    if (walked) return fail(Errorf("snapshot kit {}: {}", strutil::Quote(id), walked));
  }
  // The new source reads the copy, so later changes to the original kit folder do not reach the
  // dry run or the install.
  Result<std::shared_ptr<const kitsource::Source>> local = kitsource::NewLocalFS(dir.value());
  if (!local.ok()) return fail(local.error());
  // The caller takes over the folder and has to remove it; the source holds no promise to do so.
  return KitSourceSnapshot{dir.value(), local.value()};
}

// ---- Output-root dry run ----------------------------------------------------------

namespace {

// Maps what the dry run built in the preview folder to the real paths outside the lifecycle
// folders. A target with plugin delivery is handled first, then one with outside outputs; a target
// with neither has no such roots.
Result<std::vector<std::string>> ProjectOutputRoots(const InstallRequest& params,
                                                    const AtomicKitInstallRequest& req,
                                                    const std::string& preview, const InstallOutcome& vm,
                                                    const AtomicBatchServices& svc) {
  const std::string& kit = params.kitName;
  // A row that takes plugins builds a native user-wide install into its
  // plugin folder, which lands as it is in the row's home.
  if (const auto* plugin = framework::BehaviourOf(req.Target).plugin_delivery) {
    // Only a native user-wide install has home roots to find in this branch; a switch to plugin
    // delivery or a project install gives an empty list, which is not an error.
    if (params.capabilityOptions.PluginDelivery.SwitchToPlugin || !req.Global)
      return std::vector<std::string>{};
    ZV_ASSIGN_OR_RETURN(std::string home, svc.emit_paths.runtime_homes.Of(req.Target));
    // The plugin folder inside the preview stands for the home: its contents are matched against
    // the home path to name the places the real install would write.
    return installtxn::HomeOutputRoots(pathx::Join({preview, plugin->PluginFolderName(kit)}), home,
                                       vm.preparedOutputRoots);
  }
  const auto* outside = framework::BehaviourOf(req.Target).outside_outputs;
  if (outside == nullptr) return std::vector<std::string>{};
  framework::RuntimePaths paths;
  // The homes are passed as callbacks, so a lookup that can fail happens only if the behaviour
  // asks for it. They capture by reference and must not be kept beyond this call.
  paths.home = [&svc, &req] { return svc.emit_paths.runtime_homes.Of(req.Target); };
  paths.user_skills_root = [&svc, &req] {
    return svc.emit_paths.user_skills_roots.Of(req.Target, "user skills root");
  };
  return outside->BatchOutputRoots(kit, preview, req.Global, req.ProjectDir,
                                   vm.preparedOutputRoots, paths);
}

}  // namespace

Result<std::vector<std::string>> PreflightAtomicKitProjection(const ctx::Context& ctx,
                                                              const InstallRequest& params,
                                                              const AtomicKitInstallRequest& req,
                                                              const AtomicBatchServices& svc) {
  Result<std::string> preview = installtxn::MakePrivateTempDir(installtxn::kAtomicPreviewPrefix);
  if (!preview.ok()) return preview.error();
  // The dry run gets a fresh request with selected fields instead of a copy, so the scope, project
  // folder and session of the real install are not carried into it. Build-only and the preview
  // folder as output direct the run away from the runtime.
  InstallRequest pp;
  pp.buildOnly = true;
  pp.force = true;
  pp.installLifecycleIntent = "build-only";
  pp.kitName = params.kitName;
  pp.kitsDir = params.kitsDir;
  pp.source = params.source;
  pp.verifiedRemoteSource = params.verifiedRemoteSource;
  pp.skillSelection = params.skillSelection;
  pp.outDir = preview.value();
  pp.targets = params.targets;
  // Running and mapping sit in one lambda so that the preview folder, which the mapping still
  // reads, is removed in a single place afterwards, whether they succeed or fail.
  Result<std::vector<std::string>> roots = [&]() -> Result<std::vector<std::string>> {
    Result<InstallOutcome> vm = svc.run(ctx, pp);
    if (!vm.ok()) return Errorf("prepare target projection: {}", vm.error());
    return ProjectOutputRoots(params, req, preview.value(), vm.value(), svc);
  }();
  RemoveTree(preview.value());
  if (!roots.ok()) return roots.error();
  return installtxn::UniqueEmitPaths(roots.value());
}

// ---- Preparing one request ------------------------------------------------------------

Result<PreparedAtomicKitInstall> PrepareAtomicKitInstall(const ctx::Context& ctx,
                                                         const std::vector<std::string>& companions,
                                                         const AtomicKitInstallRequest& request,
                                                         const AtomicBatchServices& svc) {
  PreparedAtomicKitInstall out;
  out.request = request;
  // An alias of the stored copy, so the trimmed values are also what the install and its results
  // see later.
  AtomicKitInstallRequest& req = out.request;
  req.Kit = Trim(req.Kit);
  req.Target = Trim(req.Target);
  req.ProjectDir = Trim(req.ProjectDir);
  if (req.Kit.empty() || req.Target.empty()) return Error::New("kit and target are required");
  if (!req.Global && req.ProjectDir.empty()) {
    return Error::New("projectDir is required for project install");
  }
  // Overrides whatever the caller put there; the install parameters below get the same value.
  req.Mode.LifecycleIntent = "migration-owned";

  InstallRequest& p = out.params;
  p.companionTargets = companions;
  p.kitName = req.Kit;
  p.kitsDir = req.KitsDir;
  // True only for a local request that names no folder. It later decides whether the original
  // folder is recorded, so it has to be set before kitsDir is replaced.
  p.kitsDirAutoResolved = !req.Remote && req.KitsDir.empty();
  p.force = req.Force;
  p.targets = {req.Target};
  p.global = req.Global;
  p.baseDir = req.ProjectDir;
  p.remote = req.Remote;
  p.registryURL = req.RegistryURL;
  p.channel = req.Channel;
  p.lifecycleChannel = req.Channel;
  p.version = req.Version;
  p.currentVersion = req.CurrentVersion;
  p.session = req.Mode.RemoteAuthSession;
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = req.Mode.PluginMode;
  p.modeTransitionApproved = req.Mode.TransitionApproved;
  p.skillSelection = req.Selection;
  p.installLifecycleIntent = "migration-owned";
  // Leaves the agent model commit to the transaction runner: the install run returns it as
  // commitAgentModels and InstallConsumed passes it on in the unit's report.
  p.deferAgentModelCommit = true;

  // After the download the request is rewritten as a local one: kitsDir points to the fetched
  // folder and remote is switched off, so the dry run and the install do not fetch again. The
  // verified flag keeps the knowledge that the kit came from the registry.
  if (req.Remote) {
    Result<MaterializedRemoteKit> remote = svc.materialize_remote(ctx, p);
    if (!remote.ok()) return remote.error();
    p.kitsDir = remote.value().kitsDir;
    p.sourceProvenance = remote.value().provenance;
    p.remote = false;
    p.verifiedRemoteSource = true;
    out.notices = remote.value().notices;
  }

  std::string kits_dir = LocalKitsDir(p.kitsDir);
  std::error_code ec;
  // With the error code overload a missing or unreadable folder simply counts as not a directory,
  // and does not throw.
  if (!fs::is_directory(kits_dir, ec)) {
    return Errorf("open prepared kit source: {}",
                  Error::New(fmt::format("kits directory {} is not a directory",
                                         strutil::Quote(kits_dir))));
  }
  Result<std::shared_ptr<const kitsource::Source>> source = kitsource::NewLocalFS(kits_dir);
  if (!source.ok()) return Errorf("open prepared kit source: {}", source.error());
  Result<KitSourceSnapshot> snap = SnapshotAtomicKitSource(ctx, source.value().get(), p.kitName);
  if (!snap.ok()) return Errorf("snapshot prepared kit source: {}", snap.error());
  out.snapshotDir = snap.value().dir;
  // The snapshot does not belong to a batch yet and the struct does not remove it on destruction,
  // so failures after this point must delete it here.
  auto fail = [&](Error e) -> Result<PreparedAtomicKitInstall> {
    RemoveTree(out.snapshotDir);
    return e;
  };

  // Must run before kitsDir is overwritten on the next line. The original folder is recorded only
  // if the caller named it: with KitsDir /w/kits, kitsDirSnapshotOf becomes /w/kits and kitsDir
  // the temporary folder. For a downloaded or default source it stays unset.
  if (!p.verifiedRemoteSource && !p.kitsDirAutoResolved) p.kitsDirSnapshotOf = p.kitsDir;
  p.kitsDir = snap.value().dir;
  p.source = snap.value().source;

  // Comes after the switch to the snapshot, so the dry run builds from the very files the install
  // will use.
  Result<std::vector<std::string>> roots = PreflightAtomicKitProjection(ctx, p, req, svc);
  if (!roots.ok()) return fail(roots.error());
  out.outputRoots = std::move(roots).value();

  Result<runtimeinfo::Destination> destination = kitengine::ResolveInstallDestination(
      p.targets, p.global, false, p.capabilityOptions.PluginDelivery.SwitchToPlugin);
  if (!destination.ok()) return fail(destination.error());
  Result<std::string> parent = AtomicInstallParentDir(destination.value(), p);
  if (!parent.ok()) return fail(parent.error());

  installtxn::RouteRequest rr;
  rr.kit = p.kitName;
  rr.targets = p.targets;
  rr.destination = destination.value();
  rr.global = p.global;
  rr.build_only = false;
  rr.project_dir = p.baseDir;
  rr.build_parent = parent.value();
  auto routes = installtxn::ResolveInstallTargetRoutes(rr, svc.routes);
  if (!routes.ok()) return fail(routes.error());
  out.routes = std::move(routes).value();
  // These roots depend on the routes, so they can only be added once the routes are resolved; the
  // dry run alone does not supply them.
  out.outputRoots =
      installtxn::AppendAtomicCodexHooksOriginRoots(std::move(out.outputRoots), out.routes);

  // An early check, so a transition that isn't allowed fails the preparation. Install detects and
  // checks again before it changes anything.
  auto transition = svc.detect_transition(ctx, p);
  if (!transition.ok()) return fail(transition.error());
  if (Error e = svc.check_transition(ctx, p, transition.value())) return fail(e);
  out.transition = std::move(transition).value();
  return out;
}

// ---- The batch ---------------------------------------------------------------------------

Result<std::unique_ptr<PreparedAtomicKitInstallBatch>> PrepareKitRequestsAtomically(
    const ctx::Context& ctx, const std::vector<AtomicKitInstallRequest>& requests,
    AtomicBatchServices services) {
  // All kit ids are checked before the first request is prepared, so a bad id late in the list
  // costs no download or snapshot. The number in the message is the zero-based request index.
  for (size_t i = 0; i < requests.size(); ++i) {
    if (Error e = kitloader::ValidateInstallableKitID(requests[i].Kit)) {
      return Errorf("atomic install preflight {}: {}", i, e);
    }
  }
  auto batch = std::make_unique<PreparedAtomicKitInstallBatch>();
  batch->services = std::move(services);
  for (size_t i = 0; i < requests.size(); ++i) {
    Result<PreparedAtomicKitInstall> p = PrepareAtomicKitInstall(
        ctx, AtomicCompanionTargets(requests, i), requests[i], batch->services);
    // The failing request has removed its own snapshot already; closing the batch removes those of
    // the requests before it.
    if (!p.ok()) {
      (void)Close(batch.get());
      return Errorf("atomic install preflight {}: {}", i, p.error());
    }
    batch->prepared.push_back(std::move(p).value());
  }
  return batch;
}

// Prepares the batch only to learn its paths. The roots are copied out before the batch is closed,
// and nothing prepared survives the call.
Result<std::vector<std::string>> PreflightKitRequestsAtomicallyWithOutputRoots(
    const ctx::Context& ctx, const std::vector<AtomicKitInstallRequest>& requests,
    AtomicBatchServices services) {
  auto batch = PrepareKitRequestsAtomically(ctx, requests, std::move(services));
  if (!batch.ok()) return batch.error();
  std::vector<std::string> roots = OutputRoots(batch.value().get());
  (void)Close(batch.value().get());
  return roots;
}

Error PreflightAtomicSkillAliases(const ctx::Context& ctx,
                                  const std::vector<PreparedAtomicKitInstall>& prepared,
                                  const std::vector<bool>& flags,
                                  const AtomicBatchServices& svc) {
  std::vector<SkillProjectionPlan> plans;
  bool all_user_force = true;
  bool any_no_backup = false;
  bool any = false;
  for (size_t i = 0; i < prepared.size(); ++i) {
    // A flag list shorter than the batch counts as off for the rest.
    if (i >= flags.size() || !flags[i]) continue;
    any = true;
    // Works on a copy, because the plan-only switch must not reach the parameters that the real
    // install uses.
    InstallRequest p = prepared[i].params;
    p.skillProjectionPlanOnly = true;
    p.progress = nullptr;
    // Force holds for the shared check only if every included install asked for it, while one
    // request for no backup is enough. With userForce true and false, the check runs without
    // force.
    all_user_force = all_user_force && p.userForce;
    any_no_backup = any_no_backup || p.noBackup;
    Result<InstallOutcome> vm = svc.run(ctx, std::move(p));
    if (!vm.ok()) return Errorf("atomic install skill alias plan {}: {}", i, vm.error());
    if (vm.value().skillProjectionPlan) plans.push_back(*vm.value().skillProjectionPlan);
  }
  // The force flag starts as true, so without the extra test an empty selection would count as
  // forced.
  return svc.check_alias_collisions(plans, any && all_user_force, any_no_backup);
}

namespace {

// The transaction of one request: what its routes may change and, for a
// project request, the project's own Zolvane folder, where the install run
// also scaffolds the project configuration and creates the lifecycle
// folders' parents; without it a rolled-back batch would leave those behind.
Result<std::unique_ptr<installtxn::EmitTransaction>> BeginAtomicInstallTransaction(
    const ctx::Context& ctx, const std::string& home, const PreparedAtomicKitInstall& p,
    const installtxn::EmitPathServices& svc) {
  // All paths are collected and the shared files checked before the transaction begins, so an
  // error in these steps leaves no open transaction behind. The path lists are moved into the
  // options only after that check has read them.
  installtxn::InstallParams ip{p.params.kitName, p.params.kitsDir, p.params.global, false};
  auto shared = installtxn::SharedProviderFileMutationPathsForRoutes(p.routes, ip, &p.transition,
                                                                     svc);
  if (!shared.ok()) return shared.error();
  auto native = installtxn::NativeManagedFileMutationPathsForRoutes(p.routes, p.outputRoots, svc);
  if (!native.ok()) return native.error();
  auto folders = installtxn::EmitMutationPathsForRoutes(ctx, p.routes, ip, &p.transition, svc);
  if (!folders.ok()) return folders.error();
  if (Error e = installtxn::CheckSharedProviderFiles(*shared, svc)) return e;
  installtxn::EmitBeginOptions opts;
  opts.home = home;
  opts.folders = std::move(folders).value();
  if (!p.params.global && !p.params.baseDir.empty()) {
    opts.folders.push_back(pathx::Join({p.params.baseDir, ".zolvane"}));
  }
  opts.shared_files = std::move(shared).value();
  opts.native_files = std::move(native).value();
  opts.exact_journals = true;
  return installtxn::BeginEmitTransaction(opts);
}

Result<std::vector<AtomicKitInstallResult>> InstallConsumed(PreparedAtomicKitInstallBatch& b,
                                                            const ctx::Context& ctx) {
  const AtomicBatchServices& svc = b.services;
  // An empty batch succeeds with no results, without looking up the home or starting the runner.
  if (b.prepared.empty()) return std::vector<AtomicKitInstallResult>{};

  // Time may have passed since preparation, so the transitions are detected anew and replace the
  // stored ones, which the begin step reads. The loop finishes for all requests before any unit
  // starts.
  for (size_t i = 0; i < b.prepared.size(); ++i) {
    PreparedAtomicKitInstall& p = b.prepared[i];
    auto t = svc.detect_transition(ctx, p.params);
    if (!t.ok()) return Errorf("atomic install transition {}: {}", i, t.error());
    if (Error e = svc.check_transition(ctx, p.params, t.value())) {
      return Errorf("atomic install transition {}: {}", i, e);
    }
    p.transition = std::move(t).value();
  }

  // Holds one flag per prepared install at the same index, as the alias preflight expects. That
  // preflight is skipped if no install uses the store.
  std::vector<bool> store_on;
  bool any_store = false;
  for (const PreparedAtomicKitInstall& p : b.prepared) {
    bool on = svc.store_enabled_for(p.params.global, p.params.baseDir);
    store_on.push_back(on);
    any_store = any_store || on;
  }
  if (any_store) {
    if (Error e = PreflightAtomicSkillAliases(ctx, b.prepared, store_on, svc)) return e;
  }

  Result<std::string> home = svc.product_home();
  if (!home.ok()) return home.error();
  // Sized in advance because each run step writes its outcome by index; the entries must stay in
  // place while the units exist.
  std::vector<InstallOutcome> views(b.prepared.size());
  std::vector<installtxn::AtomicInstallUnit> units;
  for (size_t i = 0; i < b.prepared.size(); ++i) {
    PreparedAtomicKitInstall& p = b.prepared[i];
    installtxn::AtomicInstallUnit u;
    u.kit = p.request.Kit;
    u.target = p.request.Target;
    // Nothing runs yet: the closures refer to the prepared entries, the services and the views, so
    // none of these may be resized or moved until the runner returns. The home path is copied into
    // the closure.
    u.begin = [&ctx, &p, &svc, h = home.value()]() {
      return BeginAtomicInstallTransaction(ctx, h, p, svc.emit_paths);
    };
    u.run = [&ctx, &p, &svc, &views, i]() -> Result<installtxn::AtomicInstallReport> {
      Result<InstallOutcome> vm = svc.run(ctx, p.params);
      if (!vm.ok()) return vm.error();
      // The whole outcome is kept for building the results, and the runner gets only the parts it
      // needs for the transaction.
      views[i] = std::move(vm).value();
      installtxn::AtomicInstallReport r;
      r.postimages = views[i].transactionPostimages;
      r.receipt_recorded = views[i].Result.ReceiptRecorded;
      r.warnings = views[i].Warnings;
      r.deferred_commit = views[i].commitAgentModels;
      return r;
    };
    units.push_back(std::move(u));
  }
  Result<std::vector<installtxn::AtomicInstallReport>> reports =
      installtxn::RunAtomicInstallUnits(units);
  // On failure the runner's error is all the caller gets; no partial result list is returned.
  if (!reports.ok()) return reports.error();

  std::vector<AtomicKitInstallResult> results;
  for (size_t i = 0; i < b.prepared.size(); ++i) {
    const PreparedAtomicKitInstall& p = b.prepared[i];
    AtomicKitInstallResult r;
    r.Kit = p.request.Kit;
    r.Target = p.request.Target;
    r.Global = p.request.Global;
    r.OutputPath = views[i].Result.OutDir;
    r.FilesWritten = views[i].Result.FilesWritten;
    // Warnings are taken from the runner's report and not from the saved outcome, so the caller
    // sees them as the runner left them. This relies on one report per unit in unit order.
    r.Warnings = reports.value()[i].warnings;
    r.Notices = p.notices;
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace

Result<std::vector<AtomicKitInstallResult>> Install(PreparedAtomicKitInstallBatch* batch,
                                                    const ctx::Context& ctx) {
  if (batch == nullptr) return Error::New("atomic install: prepared batch is required");
  if (batch->consumed) return Error::New("atomic install: prepared batch was already consumed");
  // Checked before the batch is marked as consumed, so a call made without the lock can be
  // repeated with it.
  if (!lockhome::KitLifecycleLockHeld(ctx)) {
    return Error::New("atomic install: kit lifecycle lock is required");
  }
  // Set before the work starts, so a failed install uses up the batch as well. It could not be run
  // again anyway, since Close below removes the snapshots it reads. A clean-up error is dropped
  // and does not turn a finished install into a failure.
  batch->consumed = true;
  Result<std::vector<AtomicKitInstallResult>> r = InstallConsumed(*batch, ctx);
  (void)Close(batch);
  return r;
}

}  // namespace zv::kitengine
