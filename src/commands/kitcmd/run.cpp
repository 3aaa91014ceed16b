#include "commands/kitcmd/run.h"
#include "commands/kitcmd/transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "adapters/adapter/marker.h"
#include "adapters/adapter/registry.h"
#include "adapters/adapter/runtimes.h"
#include "adapters/claude_code/homes.h"
#include "adapters/claude_code/manifest.h"
#include "adapters/hookrefs/kitmodel.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/kitagentmodels/kitagentmodels.h"
#include "commands/kitcmd/apply.h"
#include "commands/kitcmd/errors.h"
#include "commands/kitcmd/paths.h"
#include "commands/kitchannel/kitchannel.h"
#include "commands/kitprovenance/kitprovenance.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "runtime/lockhome/lockhome.h"
#include "runtime/installtxn/exact.h"
#include "runtime/installtxn/lifecycle.h"
#include "runtime/installtxn/ownership.h"
#include "runtime/installtxn/rebuildplan.h"
#include "runtime/installtxn/routes.h"

namespace zv::kitcmd {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void Progress(const InitParams& p, const char* stage) {
  if (p.progress) p.progress(stage);
}

installtxn::RouteServices RouteServicesFor(const EmitterLookup& lookup) {
  installtxn::RouteServices svc;
  svc.product_home = [] { return claude_code::ResolveZolvaneHome(""); };
  svc.claude_home = [] { return claude_code::ResolveClaudeHome(""); };
  svc.plugin_install_dir = [](const std::string& kit) { return ResolveCanonicalInstallPath(kit); };
  svc.pi_agent_dir = []() -> Result<std::string> {
    std::string d = Env(std::string(runtimeinfo::Find("pi")->home_env).c_str());
    if (!d.empty()) return d;
    Result<std::string> home = UserHome();
    if (!home.ok()) return home.error();
    return pathx::Join({home.value(), ".pi", "agent"});
  };
  svc.global_mutation_paths = [lookup](const std::string& target)
      -> Result<installtxn::RouteServices::EmitterGlobalPaths> {
    installtxn::RouteServices::EmitterGlobalPaths info;
    info.registered = lookup(target) != nullptr;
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
    auto m = claude_code::ReadInstallManifest(folder);
    if (!m.ok()) return m.error();
    if (!m->has_value()) return std::optional<Manifest>();
    Manifest out;
    out.kit = (*m)->Kit;
    for (const auto& e : (*m)->Files) out.relPaths.push_back(e.RelPath);
    return std::optional<Manifest>(std::move(out));
  };
  svc.runtime_marker_data = [](const std::string& runtime) {
    return adapter::RuntimeMarkerData(runtime);
  };
  return svc;
}

// Which folders this run rebuilds the native ownership record of: the ones
// asked for with rebuildOwnership, or, on a forced refresh that keeps its
// snapshots, a copied project whose record went missing. Nothing is
// written; every refusal is one before any write.
Error PlanOwnershipRebuild(const InitParams& p, InstallPlan& plan) {
  if (p.buildOnly) return {};
  if (p.rebuildOwnership) {
    auto planned = installtxn::planOwnershipRebuild(p.kitName, plan.routes, p.global,
                                                    OwnershipRebuildServicesFor());
    if (!planned.ok()) return MarkInstallNotAttempted(planned.error());
    if (!planned->rebuild.empty() && p.noBackup) {
      return MarkInstallNotAttempted(CommandError(
          2, "refresh --rebuild-ownership needs the recovery snapshot that holds the old "
             "ownership record; remove --no-backup"));
    }
    plan.ownershipRebuild = std::move(planned).value();
  } else if (p.refresh && p.force && !p.noBackup) {
    auto lost =
        installtxn::planLostOwnershipRebuild(p.kitName, plan.routes, OwnershipRebuildServicesFor());
    if (lost.rebuild.empty()) return {};
    plan.ownershipRebuild = std::move(lost);
  }
  for (const std::string& n : plan.ownershipRebuild.notices) plan.notices.push_back(n);
  return {};
}

// A forced run reads what the earlier install of every folder recorded and
// refuses when it cannot be trusted. An unreadable ownership record names
// the command that rebuilds it; a folder being rebuilt is read without it.
Error LoadPriorInstallStates(const InitParams& p, InstallPlan& plan) {
  if (!p.force || p.buildOnly) return {};
  for (const std::string& dir : plan.dirs) {
    auto st = LoadForceRefreshStateWith(dir, plan.ownershipRebuild.Rebuilds(dir), p.kitName);
    if (!st.ok()) {
      return installtxn::withRebuildOwnershipRoute(
          "init: --force: load recorded install state: ", st.error(), p.kitName,
          installtxn::targetForEffectiveDir(plan.routes, dir), p.global);
    }
    plan.priorStates[pathx::Clean(dir)] = std::move(st).value();
  }
  return {};
}

// The mode of a target the emitter lookup does not know: a known runtime
// that this build does not carry yet is refused as not installable; anything
// else is unknown.
Error UnknownTarget(const std::string& target) {
  return CommandError(2, fmt::format(
      "init: unknown target {} - available: {} (combine with commas, e.g. --target "
      "claude-code,codex)",
      strutil::Quote(target), strutil::Join(adapter::ListEmittersForDisplay(), ", ")));
}

// A known runtime this build cannot install into yet.
Error NotInstallableTarget(const std::string& target) {
  return MarkInstallNotAttempted(Error::New(fmt::format(
      "init: target {}: installing into {} is not available in this build; nothing was written",
      strutil::Quote(target), target)));
}

Result<InitVM> Run(const ctx::Context& ctx, InitParams& p, const EmitterLookup& lookup,
                   bool* may_have_written) {
  // Kit id.
  if (Error e = kitloader::ValidateInstallableKitID(p.kitName)) return Errorf("init: {}", e);
  if (p.targets.empty()) p.targets = {"claude-code"};
  if (Error e = ValidateZipSkillTargets(p.zipSkills, p.targets)) return e;
  if (p.fresh) {
    if (Error e =
            ValidateFreshFlags(p.fresh, p.force, p.noBackup, p.buildOnly, p.outDir, p.targets)) {
      return e;
    }
    if (p.refresh) return CommandError(2, "--fresh applies to `zv kit init` only");
    p.force = true;
  }

  // Emitters, in target order.
  const std::string out_trim(strutil::TrimSpace(p.outDir));
  bool all_export = true;
  for (const std::string& t : p.targets) {
    std::shared_ptr<adapter::Emitter> e = lookup(t);
    // A target needs its emitter in this build; one without it is refused
    // here, before the kit is read or the lifecycle lock taken.
    if (!e) {
      if (!Contains(KnownTargetIDs(), t)) return UnknownTarget(t);
      return NotInstallableTarget(t);
    }
    auto* po = dynamic_cast<const adapter::ProjectOnlyEmitter*>(e.get());
    if (p.global && po != nullptr && po->ProjectOnly()) {
      return CommandError(2, fmt::format("init: target {} supports project-local delivery only; "
                                         "remove --global",
                                         strutil::Quote(t)));
    }
    auto* eo = dynamic_cast<const adapter::ExportOnlyEmitter*>(e.get());
    if (eo == nullptr || !eo->ExportOnly()) {
      all_export = false;
      continue;
    }
    if (p.fresh) {
      return CommandError(2, fmt::format("--fresh resets an installed target; export-only target "
                                         "{} has no install to reset",
                                         strutil::Quote(t)));
    }
    auto* ge = dynamic_cast<const adapter::GlobalExportEmitter*>(e.get());
    if (ge != nullptr && ge->GlobalExport()) {
      if (p.global || p.buildOnly) {
        if (p.buildOnly && out_trim.empty()) {
          return CommandError(2, fmt::format("init: target {} --build-only needs an output "
                                             "directory; re-run with --build-only --out DIR",
                                             strutil::Quote(t)));
        }
        all_export = false;
        continue;
      }
      return CommandError(2, fmt::format(
          "init: target {} is export-only global projection; re-run with --global, or build a "
          "plugin directory with --build-only --out DIR",
          strutil::Quote(t)));
    }
    if (out_trim.empty()) {
      return CommandError(2, fmt::format(
          "init: target {} is export-only (non-production, best-effort); re-run with --out DIR to "
          "export a standalone build",
          strutil::Quote(t)));
    }
  }
  if (all_export && !out_trim.empty()) p.buildOnly = true;

  Progress(p, "Resolving kit source");
  Result<std::string> destination =
      ResolveInstallDestination(p.targets, p.global, p.buildOnly, p.switchToPlugin);
  if (!destination.ok()) return Errorf("init: {}", destination.error());

  // Source: the registry's verified release, else the local kits folder.
  // A caller that downloaded and verified the kit itself hands its record
  // on; a remote download below replaces it.
  kitprovenance::Provenance provenance = p.sourceProvenance.value_or(kitprovenance::Provenance{});
  std::vector<std::string> source_notices;
  if (!p.neutralPackages.empty()) {
    return Error::New(
        "init: installing from a runtime-neutral kit archive is not available in this build; "
        "install from a local kits directory with --local --kits-dir DIR");
  }
  if (p.remote) {
    auto materialized = kitprovenance::materializeRemoteKit(ctx, RemoteSourceRequest(p),
                                                            InstalledKitLookupFor(lookup));
    if (!materialized.ok()) return materialized.error();
    p.kitsDir = materialized.value().Root;
    provenance = materialized.value().provenance;
    source_notices = materialized.value().Notices;
  }
  if (provenance.Origin.empty()) provenance = kitprovenance::Provenance{.Origin = "local"};
  std::shared_ptr<const kitsource::Source> opened = p.source;
  if (!opened) {
    std::string kits_dir = LocalKitsDir(p.kitsDir);
    std::error_code ec;
    if (!fs::is_directory(kits_dir, ec)) {
      return Errorf("init: cannot open kit source: {}",
                    Error::New(fmt::format("kits directory {} is not a directory",
                                           strutil::Quote(kits_dir))));
    }
    Result<std::shared_ptr<const kitsource::Source>> source = kitsource::NewLocalFS(kits_dir);
    if (!source.ok()) return Errorf("init: cannot open kit source: {}", source.error());
    opened = source.value();
  }

  Progress(p, "Loading kit contents");
  Result<kitloader::Kit> kit = kitloader::Load(ctx, *opened, kitsource::KitID(p.kitName),
                                               {kitloader::WithUserOverridesDir("")});
  if (!kit.ok()) {
    return Errorf("init: kit {} not found or invalid: {}", strutil::Quote(p.kitName),
                  kit.error());
  }

  // The content the user switched off stays off in what this install writes.
  auto disabled = kitagentmodels::resolveInitDisabledKeys(p.global, p.buildOnly);
  if (!disabled.ok()) return Errorf("init: load preferences: {}", disabled.error());

  // Output base and routes.
  std::string base;
  std::string mode = "install";
  if (p.buildOnly) {
    mode = "build";
    if (!p.outDir.empty()) {
      base = p.outDir;
    } else {
      Result<std::string> b = ResolveBuildDir(p.kitName);
      if (!b.ok()) return Errorf("init: resolve build dir: {}", b.error());
      base = pathx::Dir(b.value());
    }
  } else if (destination.value() == "claude-plugin-global" ||
             destination.value() == "claude-native-project") {
    auto roots = ResolveInstallRoots(
        p.kitName, "claude-code", destination.value(),
        destination.value() == "claude-native-project" ? p.baseDir : std::string());
    if (!roots.ok()) return Errorf("init: resolve install roots: {}", roots.error());
    base = pathx::Dir(roots.value().first);
  } else {
    Result<std::string> b =
        ResolveInitInstallPathWithBase(p.kitName, p.targets, p.global, p.baseDir);
    if (!b.ok()) return Errorf("init: resolve install path: {}", b.error());
    base = pathx::Dir(b.value());
  }
  installtxn::RouteRequest rr;
  rr.kit = p.kitName;
  rr.targets = p.targets;
  rr.destination = destination.value();
  rr.global = p.global;
  rr.build_only = p.buildOnly;
  rr.project_dir = p.baseDir;
  rr.build_parent = base;
  auto routes = installtxn::resolveInstallTargetRoutes(rr, RouteServicesFor(lookup));
  if (!routes.ok()) return routes.error();
  std::vector<std::string> dirs = installtxn::effectiveDirsForRoutes(routes.value());

  if (Error e = RejectOccupiedInstallTargetsForInit(dirs, p.force, p.global, p.targets)) return e;

  // A run asked only for its skill projection plan must never install: the
  // planning is not in this build, so it refuses before any write.
  if (p.skillProjectionPlanOnly) {
    return MarkInstallNotAttempted(Error::New(
        "init: planning the skill projections of an install is not available in this build; "
        "nothing was written"));
  }

  Progress(p, "Preparing install");
  installtxn::ReleaseFunc unlock;
  // A caller that already holds the lock (a batch of installs) has run the
  // recovery pass; taking the lock again would only wait for ourselves.
  if (!p.buildOnly && !lockhome::KitLifecycleLockHeld(ctx)) {
    Result<std::string> home = claude_code::ResolveZolvaneHome("");
    if (!home.ok()) return Errorf("init: resolve Zolvane home for the lifecycle lock: {}", home.error());
    std::string work_dir;
    for (const auto& r : routes.value()) {
      if (!r.ProjectDir.empty()) {
        work_dir = r.ProjectDir;
        break;
      }
    }
    auto lock = installtxn::acquireKitLifecycleLockWith(
        ctx, home.value(),
        [&p](const std::string& line) {
          if (p.warn) p.warn(line);
        },
        work_dir, false);
    if (!lock.ok()) return lock.error();
    unlock = lock.value();
    if (Error e = RejectOccupiedInstallTargetsForInit(dirs, p.force, p.global, p.targets)) {
      unlock();
      return e;
    }
  }

  // From here the run may write: a failure is no longer a refusal before any
  // write unless it says so itself.
  *may_have_written = true;
  auto release = [&unlock] {
    if (unlock) unlock();
  };

  // The fresh reset is not part of this build: it stops the run before
  // anything is written.
  if (p.fresh) {
    release();
    return MarkInstallNotAttempted(Error::New(
        "init --fresh: the fresh reset is not available in this build; nothing was written"));
  }

  InstallPlan plan;
  plan.kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
  plan.source = opened;
  plan.provenance = provenance;
  plan.sourceNotices = source_notices;
  plan.routes = routes.value();
  plan.dirs = dirs;
  plan.destination = destination.value();
  plan.mode = mode;
  if (!p.buildOnly) {
    Result<std::string> home = claude_code::ResolveZolvaneHome("");
    if (!home.ok()) {
      release();
      return Errorf("init: resolve Zolvane home for the lifecycle lock: {}", home.error());
    }
    plan.home = home.value();
  }
  // The kit's hooks, settled once for every target.
  auto hooks = hookrefs::LoadEffectiveForKit(ctx, *plan.source, *plan.kit);
  if (!hooks.ok()) {
    release();
    return Errorf("init: prepare hooks: {}", hooks.error());
  }
  plan.hooks = std::move(hooks).value();

  // The agent_models configuration and the agent model state of earlier
  // installs, which the emitters apply and compare against.
  plan.disabledKeys = std::move(disabled).value();
  auto overrides =
      kitagentmodels::resolveInitModelTierOverrides(plan.routes, p.global, p.buildOnly);
  if (!overrides.ok()) {
    release();
    return Errorf("init: load agent model overrides: {}", overrides.error());
  }
  plan.modelOverrides = std::move(overrides).value();
  for (const std::string& w : plan.modelOverrides.warnings) plan.warnings.push_back(w);
  for (const std::string& w :
       kitagentmodels::gatedAgentModelWarnings(plan.modelOverrides, plan.routes)) {
    plan.warnings.push_back(w);
  }
  auto tracking = kitagentmodels::newInitAgentModels(plan.routes, p.global, p.buildOnly);
  if (!tracking.ok()) {
    release();
    return Errorf("init: load agent model provenance: {}", tracking.error());
  }
  plan.agentModels = tracking->tracking;
  for (const std::string& w : tracking->warnings) plan.warnings.push_back(w);
  if (Error e = PlanOwnershipRebuild(p, plan)) {
    release();
    return e;
  }
  auto prepared = PrepareTargets(ctx, p, plan, lookup);
  if (!prepared.ok()) {
    release();
    return prepared.error();
  }
  if (Error e = LoadPriorInstallStates(p, plan)) {
    release();
    return e;
  }
  // A pending switch between native and plugin delivery goes with the run.
  std::unique_ptr<InstallModeSwitch> mode_switch;
  if (!p.buildOnly) {
    auto begun = BeginInstallModeSwitch(ctx, p);
    if (!begun.ok()) {
      release();
      return begun.error();
    }
    mode_switch = std::move(begun).value();
  }
  Result<InitVM> vm = ApplyPreparedTargets(ctx, p, plan, prepared.value(), lookup);
  if (mode_switch) vm = FinishInstallModeSwitch(ctx, p, mode_switch.get(), std::move(vm));
  // The lock is held through the rollback, which ApplyPreparedTargets has
  // finished by now.
  release();
  return vm;
}

}  // namespace

installtxn::RouteServices InstallRouteServices(const EmitterLookup& lookup) {
  return RouteServicesFor(lookup);
}

Error ValidateFreshFlags(bool fresh, bool force, bool no_backup, bool build_only,
                         const std::string& out_dir, const std::vector<std::string>& targets) {
  if (!fresh) return {};
  if (force) {
    return CommandError(2,
                        "--fresh and --force are mutually exclusive: --force overwrites collisions "
                        "and keeps extras, --fresh resets the selected target; choose one");
  }
  if (no_backup) {
    return CommandError(2, "--fresh always takes a verified recovery snapshot; remove --no-backup");
  }
  if (build_only || !strutil::TrimSpace(out_dir).empty()) {
    return CommandError(
        2, "--fresh resets an installed target; it does not apply to --build-only or --out builds");
  }
  if (targets.size() != 1) {
    return CommandError(2, fmt::format("--fresh resets exactly one target; got {} (pass a single "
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
    for (const adapter::Runtime& r : adapter::Runtimes()) ids.emplace_back(r.info.id);
    return ids;
  }();
  return kIDs;
}

kitchannel::InstalledKitLookup InstalledKitLookupFor(const EmitterLookup& lookup) {
  kitchannel::InstalledKitLookup l;
  l.resolve_destination = [](const std::vector<std::string>& targets, bool global,
                             bool build_only, bool plugin) {
    return ResolveInstallDestination(targets, global, build_only, plugin);
  };
  l.routes = RouteServicesFor(lookup);
  return l;
}

Result<InitVM> RunInitScripted(const ctx::Context& ctx, InitParams p, const EmitterLookup& lookup) {
  // Every install hashes what it reads and writes; the digest library's
  // first use sets itself up for a millisecond or two, done beside the kit
  // loading instead of in its way.
  parallel::Background warm([] { (void)installtxn::Sha256Hex(""); });
  bool may_have_written = false;
  Result<InitVM> r = Run(ctx, p, lookup, &may_have_written);
  // Until the run reaches the point where it may write, every failure is a
  // refusal before any write.
  if (!r.ok() && !may_have_written) return MarkInstallNotAttempted(r.error());
  return r;
}

}  // namespace zv::kitcmd
