#include "kits/kitengine/run.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "kits/kitengine/skill_selection.h"
#include "kits/kitengine/transition.h"
#include "platform/runtimeinfo/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/registry.h"
#include "adapters/framework/runtimes.h"
#include "adapters/hookrefs/kitmodel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/apply.h"
#include "kits/kitengine/modeservices.h"
#include "kits/kitengine/movedproject.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "kits/kitengine/skill_store_journal_guard.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/lifecycle.h"
#include "install/installtxn/ownership.h"
#include "install/installtxn/rebuildplan.h"
#include "install/installtxn/routes.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "kits/kitagentmodels/kitagentmodels.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/coexistence.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/projectroute.h"
#include "kits/kitprovenance/kitprovenance.h"
#include "platform/env/env.h"
#include "platform/lockhome/lockhome.h"
#include "state/legacytransition/transition.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/config/config.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "state/migrate/legacy.h"

namespace zv::kitengine {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  return env::Get(name);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void Progress(const InstallRequest& p, const char* stage) {
  if (p.progress) p.progress(stage);
}

installtxn::RouteServices RouteServicesFor(const kitengine::EmitterLookup& lookup) {
  installtxn::RouteServices svc;
  svc.product_home = [] { return framework::ResolveZolvaneHome(""); };
  svc.runtime_homes = RuntimeHomesOfRows();
  svc.plugin_install_dir = [](const std::string& kit) {
    return kitengine::ResolveCanonicalInstallPath(kit);
  };
  svc.refuse_project_route = kitengine::RefuseProjectRouteOnGlobalInstall;
  svc.global_mutation_paths = [lookup](const std::string& target)
      -> Result<installtxn::RouteServices::EmitterGlobalPaths> {
    installtxn::RouteServices::EmitterGlobalPaths info;
    std::shared_ptr<framework::Emitter> e = lookup(target);
    info.registered = e != nullptr;
    auto* g = dynamic_cast<const framework::GlobalMutationPathsEmitter*>(e.get());
    if (g == nullptr) return info;
    auto paths = g->GlobalMutationPaths();
    if (!paths.ok()) return paths.error();
    info.has_boundary = true;
    info.paths = std::move(paths).value();
    return info;
  };
  return svc;
}

// The rebuild planners read the install manifest and the runtime marker the
// way the Claude Code adapter writes them.
installtxn::OwnershipRebuildServices OwnershipRebuildServicesFor() {
  installtxn::OwnershipRebuildServices svc;
  svc.read_manifest = [](const std::string& folder)
      -> Result<std::optional<installtxn::OwnershipRebuildServices::Manifest>> {
    using Manifest = installtxn::OwnershipRebuildServices::Manifest;
    auto m = framework::ReadInstallManifest(folder);
    if (!m.ok()) return m.error();
    if (!m->has_value()) return std::optional<Manifest>();
    Manifest out;
    out.kit = (*m)->Kit;
    for (const auto& e : (*m)->Files) out.relPaths.push_back(e.RelPath);
    return std::optional<Manifest>(std::move(out));
  };
  svc.runtime_marker_data = [](const std::string& runtime) {
    return framework::RuntimeMarkerData(runtime);
  };
  return svc;
}

// Which folders this run rebuilds the native ownership record of: the ones
// asked for with rebuildOwnership, or, on a forced refresh that keeps its
// snapshots, a copied project whose record went missing. Nothing is
// written; every refusal is one before any write.
Error PlanOwnershipRebuild(const InstallRequest& p, InstallPlan& plan) {
  if (p.buildOnly) return {};
  if (p.rebuildOwnership) {
    auto planned = installtxn::BuildOwnershipRebuildPlan(p.kitName, plan.where.Routes, p.global,
                                                    OwnershipRebuildServicesFor());
    if (!planned.ok()) return kitengine::MarkInstallNotAttempted(planned.error());
    if (!planned->rebuild.empty() && p.noBackup) {
      return kitengine::MarkInstallNotAttempted(kitengine::CommandError(
          2,
          "refresh --rebuild-ownership needs the recovery snapshot that holds the old "
          "ownership record; remove --no-backup"));
    }
    plan.ownershipRebuild = std::move(planned).value();
  } else if (p.refresh && p.force && !p.noBackup) {
    auto lost =
        installtxn::PlanLostOwnershipRebuild(p.kitName, plan.where.Routes, OwnershipRebuildServicesFor());
    if (lost.rebuild.empty()) return {};
    plan.ownershipRebuild = std::move(lost);
  }
  for (const std::string& n : plan.ownershipRebuild.notices) plan.notices.push_back(n);
  return {};
}

// A forced run reads what the earlier install of every folder recorded and
// refuses when it cannot be trusted. An unreadable ownership record names
// the command that rebuilds it; a folder being rebuilt is read without it.
Error LoadPriorInstallStates(const InstallRequest& p, InstallPlan& plan,
                             const kitengine::EmitterLookup& lookup) {
  if (!p.force || p.buildOnly) return {};
  for (const std::string& dir : plan.where.Dirs) {
    auto st =
        kitengine::LoadForceRefreshStateWith(dir, plan.ownershipRebuild.Rebuilds(dir), p.kitName);
    if (!st.ok() && p.fresh) {
      // Judged once the reset is planned: an ownership risk may cover it.
      plan.freshHeldLoadErrors[pathx::Clean(dir)] = st.error();
      kitengine::ForceRefreshState empty;
      empty.root = pathx::Clean(dir);
      plan.priorStates[empty.root] = std::move(empty);
      continue;
    }
    if (!st.ok()) {
      return installtxn::WithRebuildOwnershipRoute(
          "init: --force: load recorded install state: ", st.error(), p.kitName,
          installtxn::TargetForEffectiveDir(plan.where.Routes, dir), p.global);
    }
    plan.priorStates[pathx::Clean(dir)] = std::move(st).value();
  }
  auto boundary = kitengine::ResolveNativeRuntimeBoundaries(plan.where.Routes, lookup);
  if (!boundary.ok()) return boundary.error();
  plan.boundary = std::move(boundary).value();
  return {};
}

// The mode of a target the emitter lookup does not know: a known runtime
// that this build does not carry yet is refused as not installable; anything
// else is unknown.
Error UnknownTarget(const std::string& target) {
  return kitengine::CommandError(
      2, fmt::format("init: unknown target {} - available: {} (combine with commas, e.g. --target "
                     "claude-code,codex)",
                     strutil::Quote(target),
                     strutil::Join(framework::ListEmittersForDisplay(), ", ")));
}

// A known runtime this build cannot install into yet.
Error NotInstallableTarget(const std::string& target) {
  return kitengine::MarkInstallNotAttempted(Error::New(fmt::format(
      "init: target {}: installing into {} is not available in this build; nothing was written",
      strutil::Quote(target), target)));
}

// The kit lifecycle lock for the rest of a run: released when the guard
// goes, so every way out of the run lets it go. Empty when the run takes no
// lock (a build, or a caller that holds it already).
class LifecycleLockGuard {
 public:
  LifecycleLockGuard() = default;
  explicit LifecycleLockGuard(installtxn::ReleaseFunc release) : release_(std::move(release)) {}
  LifecycleLockGuard(LifecycleLockGuard&& o) noexcept : release_(std::exchange(o.release_, {})) {}
  LifecycleLockGuard& operator=(LifecycleLockGuard&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, {});
    }
    return *this;
  }
  LifecycleLockGuard(const LifecycleLockGuard&) = delete;
  LifecycleLockGuard& operator=(const LifecycleLockGuard&) = delete;
  ~LifecycleLockGuard() { Release(); }

  void Release() {
    if (auto release = std::exchange(release_, {})) release();
  }

 private:
  installtxn::ReleaseFunc release_;
};

// The flags of the request itself: the kit id, the default target, and the
// combinations --zip and --fresh refuse.
Error CheckRequest(InstallRequest& p) {
  if (Error e = kitloader::ValidateInstallableKitID(p.kitName)) return Errorf("init: {}", e);
  if (p.targets.empty()) p.targets = {std::string(runtimeinfo::DefaultTarget())};
  if (Error e = kitengine::ValidateZipSkillTargets(p.zipSkills, p.targets)) return e;
  if (p.fresh) {
    if (Error e =
            ValidateFreshFlags(p.fresh, p.force, p.noBackup, p.buildOnly, p.outDir, p.targets)) {
      return e;
    }
    if (p.refresh) return kitengine::CommandError(2, "--fresh applies to `zv kit init` only");
    p.force = true;
  }
  return {};
}

// The first pass over the targets, in order: each needs its emitter in this
// build and a delivery its emitter offers. A run whose targets are all
// exports with an output folder becomes a build.
Error CheckTargets(InstallRequest& p, const kitengine::EmitterLookup& lookup) {
  const std::string out_trim(strutil::TrimSpace(p.outDir));
  bool all_export = true;
  for (const std::string& t : p.targets) {
    std::shared_ptr<framework::Emitter> e = lookup(t);
    // Refused here, before the kit is read or the lifecycle lock taken.
    if (!e) {
      if (!Contains(KnownTargetIDs(), t)) return UnknownTarget(t);
      return NotInstallableTarget(t);
    }
    auto* po = dynamic_cast<const framework::ProjectOnlyEmitter*>(e.get());
    if (p.global && po != nullptr && po->ProjectOnly()) {
      return kitengine::CommandError(
          2, fmt::format("init: target {} supports project-local delivery only; "
                         "remove --global",
                         strutil::Quote(t)));
    }
    auto* eo = dynamic_cast<const framework::ExportOnlyEmitter*>(e.get());
    if (eo == nullptr || !eo->ExportOnly()) {
      all_export = false;
      continue;
    }
    if (p.fresh) {
      return kitengine::CommandError(
          2, fmt::format("--fresh resets an installed target; export-only target "
                         "{} has no install to reset",
                         strutil::Quote(t)));
    }
    auto* ge = dynamic_cast<const framework::GlobalExportEmitter*>(e.get());
    if (ge != nullptr && ge->GlobalExport()) {
      if (p.global || p.buildOnly) {
        if (p.buildOnly && out_trim.empty()) {
          return kitengine::CommandError(
              2, fmt::format("init: target {} --build-only needs an output "
                             "directory; re-run with --build-only --out DIR",
                             strutil::Quote(t)));
        }
        all_export = false;
        continue;
      }
      return kitengine::CommandError(
          2,
          fmt::format(
              "init: target {} is export-only global projection; re-run with --global, or build a "
              "plugin directory with --build-only --out DIR",
              strutil::Quote(t)));
    }
    if (out_trim.empty()) {
      return kitengine::CommandError(2,
                                     fmt::format("init: target {} is export-only (non-production, "
                                                 "best-effort); re-run with --out DIR to "
                                                 "export a standalone build",
                                                 strutil::Quote(t)));
    }
  }
  if (all_export && !out_trim.empty()) p.buildOnly = true;
  return {};
}

// Where the kit is read from: the registry's verified release, else the
// local kits folder. A caller that downloaded and verified the kit itself
// hands its record on; a remote download replaces it.
Error OpenSource(const ctx::Context& ctx, InstallRequest& p, const kitengine::EmitterLookup& lookup,
                 InstallPlan& plan) {
  plan.provenance = p.sourceProvenance.value_or(kitprovenance::Provenance{});
  if (!p.neutralPackages.empty()) {
    return Error::New(
        "init: installing from a runtime-neutral kit archive is not available in this build; "
        "install from a local kits directory with --local --kits-dir DIR");
  }
  if (p.remote) {
    auto materialized = kitprovenance::MaterializeRemoteKit(ctx, RemoteSourceRequest(p),
                                                            InstalledKitLookupFor(lookup));
    if (!materialized.ok()) return materialized.error();
    p.kitsDir = materialized.value().Root;
    plan.provenance = materialized.value().provenance;
    plan.sourceNotices = materialized.value().Notices;
  }
  if (plan.provenance.Origin.empty()) plan.provenance = kitprovenance::Provenance{.Origin = "local"};
  plan.source = p.source;
  if (plan.source) return {};
  std::string kits_dir = LocalKitsDir(p.kitsDir);
  std::error_code ec;
  if (!fs::is_directory(kits_dir, ec)) {
    return Errorf("init: cannot open kit source: {}",
                  Error::New(fmt::format("kits directory {} is not a directory",
                                         strutil::Quote(kits_dir))));
  }
  Result<std::shared_ptr<const kitsource::Source>> source = kitsource::NewLocalFS(kits_dir);
  if (!source.ok()) return Errorf("init: cannot open kit source: {}", source.error());
  plan.source = source.value();
  return {};
}

Error LoadKit(const ctx::Context& ctx, const InstallRequest& p, InstallPlan& plan) {
  Result<kitloader::Kit> kit = kitloader::Load(ctx, *plan.source, kitsource::KitID(p.kitName),
                                               {kitloader::WithUserOverridesDir("")});
  if (!kit.ok()) {
    return Errorf("init: kit {} not found or invalid: {}", strutil::Quote(p.kitName),
                  kit.error());
  }
  plan.kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
  return {};
}

// Narrows the kit to the skills asked for, or to the ones an earlier
// install recorded when none are asked for (not for a fresh reset).
Error SelectSkills(const InstallRequest& p, InstallPlan& plan) {
  SkillSelection asked = p.skillSelection;
  if (!HasExplicitFilter(asked) && !p.fresh) {
    PriorSkillSelection prior = PriorSkillSelectionOptions(plan.where.Dirs);
    if (prior.found) {
      asked = std::move(prior.options);
      plan.warnings.push_back("preserved previous selected skill set from install manifest");
      for (std::string& n : prior.notices) plan.notices.push_back(std::move(n));
    }
  }
  auto applied = ApplySkillSelection(plan.kit, asked);
  if (!applied.ok()) return Errorf("init: skill selection: {}", applied.error());
  plan.kit = std::move(applied->kit);
  // Refused on the selected skills, before any target is prepared: the
  // emitters would merge such exports into one folder without a word.
  if (Error e = RefuseSharedSkillFolders(*plan.kit))
    return kitengine::MarkInstallNotAttempted(
        Errorf("init: kit {}: {}", strutil::Quote(p.kitName), e));
  plan.selectionMode = std::move(applied->mode);
  plan.selectedSkills = std::move(applied->selected);
  plan.skillsAvailable = applied->available;
  return {};
}

// The folders the run writes, once: the output base for the destination,
// then each target's route and the routes' effective folders.
Error ResolveRoutes(const InstallRequest& p, const kitengine::EmitterLookup& lookup,
                    InstallRoutePlan& where) {
  std::string base;
  where.Mode = "install";
  if (p.buildOnly) {
    where.Mode = "build";
    if (!p.outDir.empty()) {
      base = p.outDir;
    } else {
      Result<std::string> b = kitengine::ResolveBuildDir(p.kitName);
      if (!b.ok()) return Errorf("init: resolve build dir: {}", b.error());
      base = pathx::Dir(b.value());
    }
  } else if ((where.Destination.IsPlugin() && where.Destination.IsUserWide()) ||
             (where.Destination.IsNative() && where.Destination.IsProject())) {
    // The destination is the route of the row among the targets that takes
    // plugins.
    auto roots = kitengine::ResolveInstallRoots(
        p.kitName, kitengine::PluginRowId(p.targets), where.Destination,
        (where.Destination.IsNative() && where.Destination.IsProject()) ? p.baseDir
                                                                         : std::string());
    if (!roots.ok()) return Errorf("init: resolve install roots: {}", roots.error());
    base = pathx::Dir(roots.value().first);
  } else {
    Result<std::string> b =
        kitengine::ResolveInstallPathWithBase(p.kitName, p.targets, p.global, p.baseDir);
    if (!b.ok()) return Errorf("init: resolve install path: {}", b.error());
    base = pathx::Dir(b.value());
  }
  installtxn::RouteRequest rr;
  rr.kit = p.kitName;
  rr.targets = p.targets;
  rr.destination = where.Destination;
  rr.global = p.global;
  rr.build_only = p.buildOnly;
  rr.project_dir = p.baseDir;
  rr.build_parent = base;
  auto routes = installtxn::ResolveInstallTargetRoutes(rr, RouteServicesFor(lookup));
  if (!routes.ok()) return routes.error();
  where.Routes = std::move(routes).value();
  where.Dirs = installtxn::EffectiveDirsForRoutes(where.Routes);
  return {};
}

// The kit lifecycle lock, unless this is a build or the caller (a batch of
// installs) holds it already and has run the recovery pass, where taking it
// again would only wait for ourselves. The occupied targets are checked
// under it, after its recovery pass.
Result<LifecycleLockGuard> TakeLifecycleLock(const ctx::Context& ctx, const InstallRequest& p,
                                             InstallPlan& plan) {
  if (p.buildOnly || lockhome::KitLifecycleLockHeld(ctx)) return LifecycleLockGuard();
  Result<std::string> home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return Errorf("init: resolve Zolvane home for the lifecycle lock: {}", home.error());
  plan.home = home.value();
  std::string work_dir;
  for (const auto& r : plan.where.Routes) {
    if (!r.ProjectDir.empty()) {
      work_dir = r.ProjectDir;
      break;
    }
  }
  // What recovery of a killed run did (files put back, kept, saved aside)
  // reaches the user whatever the command: a caller without a warning sink
  // gets the lines on standard error.
  installtxn::WarnFunc warn;
  if (p.warn) warn = [&p](const std::string& line) { p.warn(line); };
  auto lock = installtxn::AcquireKitLifecycleLockWith(ctx, plan.home, warn, work_dir, false);
  if (!lock.ok()) return lock.error();
  LifecycleLockGuard guard(lock.value());
  // The project configuration is written after the commit, outside the
  // install's journal: a kill there leaves its temporary file, which the
  // recovery pass above cannot know.
  if (!p.global && !work_dir.empty()) {
    const std::string cfg =
        pathx::Join({work_dir, std::string(config::kProjectDirName), "config.yaml"});
    if (Error e = config::ReclaimConfigTemps(cfg); e && p.warn)
      p.warn(fmt::format("could not clear the temporary files of {}: {}", cfg, e));
  }
  if (Error e =
          kitengine::RejectOccupiedInstallTargetsOfRun(plan.where.Dirs, p.force, p.global, p.targets)) {
    return e;
  }
  return guard;
}

// A legacy transition an earlier run left unfinished is finished or
// reversed before the install writes: its half-swapped files and
// quarantined skills are where this install writes too. A refresh and a
// fresh reset refuse instead, since they would replace what the transition
// still has to put back. The migration's own installs run inside the
// transition and skip this.
Error SettlePendingLegacyTransition(const InstallRequest& p, InstallPlan& plan) {
  if (p.buildOnly || p.skillProjectionPlanOnly || plan.home.empty()) return {};
  const std::string intent = !p.installLifecycleIntent.empty() ? p.installLifecycleIntent
                             : p.refresh                       ? "refresh"
                                                               : "normal";
  if (intent == "migration-owned") return {};
  auto pending = legacytransition::PendingLegacyTransitionID(plan.home);
  if (!pending.ok()) return Errorf("init: inspect pending legacy transition: {}", pending.error());
  if (pending->empty()) return {};
  if (p.fresh)
    return kitengine::CommandError(
        1, fmt::format("init --fresh: legacy transition {} requires recovery before a fresh "
                       "reset; run zv migrate rollback",
                       *pending));
  if (intent == "refresh")
    return Errorf("init: legacy transition {} requires recovery before refresh; run zv migrate "
                  "rollback",
                  *pending);
  auto notes = legacytransition::SettlePendingLegacyTransitionLocked(plan.home);
  if (!notes.ok()) return Errorf("init: recover pending legacy transition: {}", notes.error());
  plan.notices.push_back(
      fmt::format("recovered pending legacy transition {} before installing", *pending));
  for (std::string& n : *notes) plan.notices.push_back(std::move(n));
  return {};
}

// What the emitters are handed besides the kit, settled once for every
// target: the product home, the kit's hooks, the agent_models configuration
// and the agent model state of earlier installs, which the emitters apply
// and compare against, and the ownership records this run rebuilds.
Error PlanEmission(const ctx::Context& ctx, const InstallRequest& p, InstallPlan& plan) {
  if (!p.buildOnly && plan.home.empty()) {
    Result<std::string> home = framework::ResolveZolvaneHome("");
    if (!home.ok()) {
      return Errorf("init: resolve Zolvane home for the lifecycle lock: {}", home.error());
    }
    plan.home = home.value();
  }
  auto hooks = hookrefs::LoadEffectiveForKit(ctx, *plan.source, *plan.kit);
  if (!hooks.ok()) return Errorf("init: prepare hooks: {}", hooks.error());
  plan.hooks = std::move(hooks).value();

  auto overrides =
      kitagentmodels::ResolveInstallModelTierOverrides(plan.where.Routes, p.global, p.buildOnly);
  if (!overrides.ok()) return Errorf("init: load agent model overrides: {}", overrides.error());
  plan.modelOverrides = std::move(overrides).value();
  for (const std::string& w : plan.modelOverrides.warnings) plan.warnings.push_back(w);
  for (const std::string& w :
       kitagentmodels::GatedAgentModelWarnings(plan.modelOverrides, plan.where.Routes)) {
    plan.warnings.push_back(w);
  }
  auto tracking = kitagentmodels::LoadInstallAgentModels(plan.where.Routes, p.global, p.buildOnly);
  if (!tracking.ok()) return Errorf("init: load agent model provenance: {}", tracking.error());
  plan.agentModels = tracking->tracking;
  for (const std::string& w : tracking->warnings) plan.warnings.push_back(w);
  return PlanOwnershipRebuild(p, plan);
}

// The first project folder among the routes; empty for a user-level run.
std::string FirstProjectDir(const InstallPlan& plan) {
  for (const auto& r : plan.where.Routes)
    if (!r.ProjectDir.empty()) return r.ProjectDir;
  return "";
}

// The checks between preparing the targets and the first snapshot: no
// skill folder the run plans may be one an unfinished skill-store
// transaction still has to put right, and, with the store on, no alias may
// have owners that disagree or files its records own that the user
// changed (unless a typed --force lets them be overwritten after a
// snapshot).
Error GuardPreparedSkills(const ctx::Context& ctx, const InstallRequest& p, InstallPlan& plan,
                          const std::vector<PreparedTarget>& prepared) {
  const std::string project = FirstProjectDir(plan);
  const bool store_on = !p.buildOnly && skillstore::EnabledFor(p.global, project);
  const std::vector<std::string> skills = SkillNamesFromKit(*plan.kit);
  const std::vector<SkillPlanSource> sources = SkillPlanSourcesOf(prepared);
  Error guard = RefuseSkillJournalWrites(
      ctx, p.buildOnly ? std::string() : plan.home, p.kitName, skills, project, sources, store_on,
      [&plan](const std::string& line) { plan.warnings.push_back(line); });
  if (guard) {
    if (skillstore::HasCode(guard, skillstore::kCodeRecoveryRequired))
      return kitengine::MarkInstallNotAttempted(kitengine::CommandError(6, guard));
    return kitengine::MarkInstallNotAttempted(guard);
  }
  if (!store_on) return {};
  auto planned = CollectSkillProjectionPlan(ctx, p.kitName, skills, project, sources);
  if (!planned.ok()) return kitengine::MarkInstallNotAttempted(planned.error());
  auto overwrites = RunSkillAliasPreflightWithCoPlans(
      {*planned}, p.coRefreshPlans, SkillAliasRequestFor(p, plan.handedOverSkills));
  if (!overwrites.ok()) return kitengine::MarkInstallNotAttempted(overwrites.error());
  plan.aliasOverwrites = std::move(overwrites).value();
  return {};
}

// The plugin tree the prepared build declares, for a plan-only run.
Result<InstallOutcome> DeclaredPluginTreeOf(const ctx::Context& ctx, const InstallRequest& p,
                                            const std::vector<PreparedTarget>& prepared) {
  if (!p.buildOnly) return Error::New("init: only a build declares a plugin tree");
  for (const PreparedTarget& t : prepared) {
    const auto* tree = dynamic_cast<const framework::PreparedPluginTree*>(t.prepared.get());
    if (tree == nullptr) continue;
    auto files = tree->PluginTreeFiles(ctx);
    if (!files.ok()) return kitengine::MarkInstallNotAttempted(files.error());
    InstallOutcome vm;
    vm.Result.Kit = p.kitName;
    vm.DeclaredPluginTree = std::move(files).value();
    return vm;
  }
  return Error::New(fmt::format("init: no target of the build of {} declares a plugin tree",
                                strutil::Quote(p.kitName)));
}

// Prepares every target, applies them in order and finishes a pending
// switch between native and plugin delivery, which goes with the run. A
// plan-only run stops once the skill projections, or a build's plugin tree,
// are known.
Result<InstallOutcome> PrepareAndApply(const ctx::Context& ctx, const InstallRequest& p,
                                  InstallPlan& plan, const kitengine::EmitterLookup& lookup) {
  auto prepared = PrepareTargets(ctx, p, plan, lookup);
  if (!prepared.ok()) return prepared.error();
  if (p.PluginTreePlanOnly) return DeclaredPluginTreeOf(ctx, p, prepared.value());
  if (p.skillProjectionPlanOnly) {
    auto planned = CollectSkillProjectionPlan(ctx, p.kitName, SkillNamesFromKit(*plan.kit),
                                              FirstProjectDir(plan),
                                              SkillPlanSourcesOf(prepared.value()));
    if (!planned.ok()) return kitengine::MarkInstallNotAttempted(planned.error());
    InstallOutcome vm;
    vm.Result.Kit = p.kitName;
    vm.skillProjectionPlan = std::move(planned).value();
    return vm;
  }
  if (Error e = GuardPreparedSkills(ctx, p, plan, prepared.value())) return e;
  if (Error e = LoadPriorInstallStates(p, plan, lookup)) return e;
  std::unique_ptr<InstallModeSwitch> mode_switch;
  if (!p.buildOnly) {
    auto begun = BeginInstallModeSwitch(ctx, p, plan.where.Destination);
    if (!begun.ok()) return begun.error();
    mode_switch = std::move(begun).value();
    for (std::string& w :
         kitengine::InstallCoexistenceWarnings(p.kitName, p.global, p.baseDir, p.targets,
                                               p.companionTargets, SkillNamesFromKit(*plan.kit)))
      plan.warnings.push_back(std::move(w));
  }
  Result<InstallOutcome> vm = ApplyPreparedTargets(ctx, p, plan, prepared.value(), lookup);
  if (mode_switch) vm = FinishInstallModeSwitch(ctx, p, mode_switch.get(), std::move(vm));
  return vm;
}

// The legacy-project guard of the run, with a discovery of the project scope
// alone.
Error RejectLegacyProject(const ctx::Context& ctx, const InstallRequest& p) {
  kitpreflight::LifecycleRequest r;
  r.kitName = p.kitName;
  r.targets = p.targets;
  r.global = p.global;
  r.buildOnly = p.buildOnly;
  r.baseDir = p.baseDir;
  r.refresh = p.refresh;
  r.installLifecycleIntent = p.installLifecycleIntent;
  return kitpreflight::RejectQuillmereProjectInstall(
      ctx, r,
      [](const ctx::Context& c,
         const std::string& project) -> Result<std::vector<migrate::LegacyFinding>> {
        migrate::LegacyDiscoverOptions opts;
        opts.ProjectDir = project;
        opts.IncludeProject = true;
        auto d = migrate::DiscoverLegacyKits(c, opts);
        if (!d.ok()) return d.error();
        return std::move(d->Findings);
      });
}

// One install run: the request and its targets are checked, the kit read,
// the folders resolved, the lock taken, the emission planned, then every
// target prepared and applied. Until the lock is taken nothing is written.
Result<InstallOutcome> Run(const ctx::Context& ctx, InstallRequest& p,
                      const kitengine::EmitterLookup& lookup, bool* may_have_written) {
  if (Error e = CheckRequest(p)) return e;
  if (Error e = CheckTargets(p, lookup)) return e;
  // Refused before the kit source is opened: a remote install must not even
  // download into a project route that is the user-level install.
  if (!p.global && !p.buildOnly) {
    if (Error e = kitengine::RefuseProjectRouteOnGlobalInstall(p.baseDir, p.kitName, p.targets))
      return e;
  }

  Progress(p, "Resolving kit source");
  Result<InstallRoutePlan> where = PlanInstallRoutes(p, lookup);
  if (!where.ok()) return where.error();
  InstallPlan plan(std::move(where).value());
  // A project still holding the legacy product is refused before the kit
  // source is made, so nothing is downloaded or written for it.
  if (Error e = RejectLegacyProject(ctx, p)) return e;
  if (Error e = OpenSource(ctx, p, lookup, plan)) return e;

  Progress(p, "Loading kit contents");
  if (Error e = LoadKit(ctx, p, plan)) return e;
  // The content the user switched off stays off in what this install writes.
  auto disabled = kitagentmodels::ResolveInstallDisabledKeys(p.global, p.buildOnly);
  if (!disabled.ok()) return Errorf("init: load preferences: {}", disabled.error());
  plan.disabledKeys = std::move(disabled).value();

  if (Error e = SelectSkills(p, plan)) return e;
  // A run that takes the lifecycle lock decides occupancy under it, after
  // its recovery pass (TakeLifecycleLock): a folder a crashed install left
  // half written is rolled back first, so a plain rerun is not refused over
  // it. A run that takes no lock decides it here, before anything else.
  if (p.buildOnly || lockhome::KitLifecycleLockHeld(ctx)) {
    if (Error e =
            kitengine::RejectOccupiedInstallTargetsOfRun(plan.where.Dirs, p.force, p.global, p.targets)) {
      return e;
    }
  }
  Progress(p, "Preparing install");
  Result<LifecycleLockGuard> lock = TakeLifecycleLock(ctx, p, plan);
  if (!lock.ok()) return lock.error();

  // From here the run may write: a failure is no longer a refusal before any
  // write unless it says so itself. A plan-only run never writes.
  *may_have_written = !p.skillProjectionPlanOnly && !p.PluginTreePlanOnly;
  // A copied or moved project's records name its old folder: re-keyed under
  // the lock, before anything is emitted.
  if (!p.global && !p.buildOnly && !p.skillProjectionPlanOnly) {
    auto [moved, err] = RebaseMovedProjectRoutes(plan.where.Routes);
    for (std::string& n : moved) plan.notices.push_back(std::move(n));
    if (err) return Errorf("init: {}", err);
  }
  if (Error e = SettlePendingLegacyTransition(p, plan)) return e;
  if (Error e = PlanEmission(ctx, p, plan)) return e;
  Result<InstallOutcome> vm = PrepareAndApply(ctx, p, plan, lookup);
  // The lock is held through the rollback, which the apply has finished by
  // now.
  lock->Release();
  return vm;
}

}  // namespace

Result<std::shared_ptr<const kitloader::Kit>> LoadKitForSkillSelection(
    const ctx::Context& ctx, InstallRequest& p, const kitengine::EmitterLookup& lookup) {
  InstallPlan plan;
  if (Error e = OpenSource(ctx, p, lookup, plan)) return e;
  // A download is made once: the install goes on from the verified copy.
  if (p.remote) {
    p.remote = false;
    p.verifiedRemoteSource = true;
    p.sourceProvenance = plan.provenance;
  }
  p.source = plan.source;
  Result<kitloader::Kit> kit = kitloader::Load(ctx, *plan.source, kitsource::KitID(p.kitName),
                                               {kitloader::WithUserOverridesDir("")});
  if (!kit.ok()) {
    return Errorf("init: kit {} not found or invalid for skill selection: {}",
                  strutil::Quote(p.kitName), kit.error());
  }
  return std::make_shared<const kitloader::Kit>(std::move(kit).value());
}

Result<InstallRoutePlan> PlanInstallRoutes(const InstallRequest& p,
                                           const kitengine::EmitterLookup& lookup) {
  InstallRoutePlan where;
  Result<runtimeinfo::Destination> destination = kitengine::ResolveInstallDestination(
      p.targets, p.global, p.buildOnly, p.capabilityOptions.PluginDelivery.SwitchToPlugin);
  if (!destination.ok()) return Errorf("init: {}", destination.error());
  where.Destination = destination.value();
  if (Error e = ResolveRoutes(p, lookup, where)) return e;
  return where;
}

installtxn::RouteServices InstallRouteServices(const kitengine::EmitterLookup& lookup) {
  return RouteServicesFor(lookup);
}

Error ValidateFreshFlags(bool fresh, bool force, bool no_backup, bool build_only,
                         const std::string& out_dir, const std::vector<std::string>& targets) {
  if (!fresh) return {};
  if (force) {
    return kitengine::CommandError(
        2,
        "--fresh and --force are mutually exclusive: --force overwrites collisions "
        "and keeps extras, --fresh resets the selected target; choose one");
  }
  if (no_backup) {
    return kitengine::CommandError(
        2, "--fresh always takes a verified recovery snapshot; remove --no-backup");
  }
  if (build_only || !strutil::TrimSpace(out_dir).empty()) {
    return kitengine::CommandError(
        2, "--fresh resets an installed target; it does not apply to --build-only or --out builds");
  }
  if (targets.size() != 1) {
    return kitengine::CommandError(
        2, fmt::format("--fresh resets exactly one target; got {} (pass a single "
                       "--target)",
                       targets.size()));
  }
  return {};
}

std::string LocalKitsDir(const std::string& given) {
  if (!given.empty()) return given;
  std::string env = Env("ZOLVANE_KITS_DIR");
  if (!env.empty()) return env;
  return "./kits";
}

const std::vector<std::string>& KnownTargetIDs() {
  static const std::vector<std::string> kIDs = [] {
    std::vector<std::string> ids;
    for (const framework::Runtime& r : framework::Runtimes()) ids.emplace_back(r.info.id);
    return ids;
  }();
  return kIDs;
}

kitchannel::InstalledKitLookup InstalledKitLookupFor(const kitengine::EmitterLookup& lookup) {
  kitchannel::InstalledKitLookup l;
  l.resolve_destination = [](const std::vector<std::string>& targets, bool global, bool build_only,
                             bool plugin) {
    return kitengine::ResolveInstallDestination(targets, global, build_only, plugin);
  };
  l.routes = RouteServicesFor(lookup);
  return l;
}

Result<FreshPlan> PlanFreshResetFor(const InstallRequest& given,
                                    const kitengine::EmitterLookup& lookup) {
  InstallRequest p = given;
  if (Error e = CheckRequest(p)) return e;
  if (Error e = CheckTargets(p, lookup)) return e;
  Result<InstallRoutePlan> where = PlanInstallRoutes(p, lookup);
  if (!where.ok()) return where.error();
  return PlanFreshReset(p.kitName, where->Routes, true);
}

Result<InstallOutcome> RunInstall(const ctx::Context& ctx, InstallRequest p,
                             const kitengine::EmitterLookup& lookup) {
  bool may_have_written = false;
  Result<InstallOutcome> r = Run(ctx, p, lookup, &may_have_written);
  // Until the run reaches the point where it may write, every failure is a
  // refusal before any write.
  if (!r.ok() && !may_have_written) return kitengine::MarkInstallNotAttempted(r.error());
  return r;
}

}  // namespace zv::kitengine
