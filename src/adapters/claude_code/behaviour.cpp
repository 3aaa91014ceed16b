#include "adapters/claude_code/behaviour.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include "adapters/claude_code/additive.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/doctor_checks.h"
#include "adapters/claude_code/hookidentity.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/native_settings_strip.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_deactivation.h"
#include "adapters/claude_code/plugin_moderesidue.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/refreshrefusal.h"
#include "adapters/claude_code/routecollision.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/takeover.h"
#include "adapters/claude_code/uninstallplan.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/uninstallevidence.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/routepaths.h"
#include "platform/fsutil/file.h"
#include "state/migrate/legacyscan.h"

namespace zv::claude_code {

namespace {

// Every write, rebase and removal the adapter makes told to the install's
// transaction (the writes through its registrar while one is open), and its
// hook runtime snapshots taken for the install's recovery.
ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  ctx::Context actx = framework::WithMutationObserverWithRemoval(
      ctx,
      [sink](const std::string& path) -> Error {
        // A path announced with the planned ones had its missing folders
        // noted then: its rollback takes them away when they are empty.
        const bool planned = sink->Planned(path);
        if (!planned) sink->NoteCreated(path);
        // A path written again waits for its first write's registration.
        const bool pending = sink->Pending(path);
        if (!pending && planned) return {};
        ZV_TRY_STATUS(sink->Drain());
        return sink->Prepare(path);
      },
      [sink](const std::string& path, bool existed, std::string_view previous,
             uint32_t mode) -> Error {
        sink->NoteCreated(path);
        ZV_TRY_STATUS(sink->Drain());
        return sink->Rebase(path, existed, previous, mode);
      },
      [sink](const std::string& path, std::string_view data, uint32_t mode) -> Error {
        return sink->Written(path, data, mode);
      },
      [sink](const std::string& path) -> Error {
        ZV_TRY_STATUS(sink->Drain());
        return sink->Removed(path);
      });
  // A write's bytes join its announcement: after a kill, recovery puts the
  // file back only while it holds them, and keeps a user's edit made since.
  actx = framework::WithWriteIntentObserver(
      actx, [sink](const std::string& path, std::string_view data, uint32_t mode) -> Error {
        const bool planned = sink->Planned(path);
        if (!planned) sink->NoteCreated(path);
        const bool pending = sink->Pending(path);
        // A planned file that carries its intent already (a skill file)
        // goes on while the registrar catches up.
        if (!pending && planned && sink->IntentKnown(path)) return {};
        ZV_TRY_STATUS(sink->Drain());
        const installtxn::FileImage intent =
            installtxn::DigestImage(path, mode, installtxn::Sha256Hex(data));
        return sink->Prepare(path, &intent);
      });
  installtxn::HookRuntimeSnapshotter snap =
      sink->HookSnapshotter(installtxn::kClaudeHookRuntimeRestoreHint);
  return framework::WithHookRuntimeSnapshot(
      actx,
      [snap](const ctx::Context& c,
             const std::vector<std::string>& files) -> Result<framework::HookRuntimeSnapshot> {
        auto r = snap(c, files);
        if (!r.ok()) return r.error();
        return framework::HookRuntimeSnapshot{r->ID, r->Recovery};
      });
}

// The native folder of a native install; a plugin install's folders are
// its emitter's.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  if (runtimeinfo::IsNativeDestination(r.Destination))
    return std::vector<std::string>{r.RuntimeDir};
  return std::vector<std::string>{};
}

// The settings.json of the project's .claude, else the Claude home's
// (none when it cannot be resolved).
std::vector<std::string> UninstallSharedConfigs(const std::string& project) {
  if (!project.empty()) return {pathx::Join({project, ".claude", "settings.json"})};
  auto claude = framework::ResolveClaudeHome("");
  if (!claude.ok()) return {};
  return {pathx::Join({*claude, "settings.json"})};
}

// The files a deactivation of the plugin rewrites (settings, runtime
// configuration, marketplace manifest, the installed plugins and known
// marketplaces registries), and its cache.
Result<framework::PluginRecoveryPaths> UserPluginRecoveryPaths(const std::string& plugins_root,
                                                               const std::string& plugin) {
  auto paths = ResolveUserPluginMutationPaths(plugins_root, plugin, "");
  if (!paths.ok()) return paths.error();
  framework::PluginRecoveryPaths out;
  for (const std::string* f : {&paths->Settings, &paths->RuntimeConfig, &paths->MarketplaceManifest,
                               &paths->InstalledPluginsRegistry, &paths->KnownMarketplacesRegistry})
    if (!f->empty()) out.files.push_back(*f);
  out.cache = paths->PluginCache;
  return out;
}

// The claude program takes the plugin out; without the program the user is
// told the command to run.
Error DeactivateKitPlugin(const ctx::Context& ctx, const std::string& plugin,
                          const framework::PluginActivation& activation,
                          std::vector<std::string>& warnings) {
  Error e = DeactivatePlugin(ctx, plugin, activation);
  if (const auto* manual = AsManualDeactivationRequired(e)) {
    warnings.push_back(fmt::format(
        "claude-code: claude CLI not found; deactivate manually: claude plugin uninstall {} --scope {}",
        manual->PluginRef, (manual->Scope.empty() ? std::string("user") : manual->Scope)));
    return {};
  }
  return e;
}

// The kit's own recorded files still there below claude_dir that no
// sibling kit owns: their registrations leave settings.json, whether or
// not the file itself may go.
Result<std::vector<std::string>> KeptNativePaths(const std::string& parent,
                                                 const std::string& root,
                                                 const std::string& claude_dir) {
  ZV_ASSIGN_OR_RETURN(framework::SiblingHashes siblings,
                      framework::LoadLifecycleNativeSkillHashes(parent, root, false));
  std::vector<std::string> kept;
  for (const std::string& raw : framework::ReadNativePathsFile(root)) {
    std::string path = pathx::Clean(raw);
    // Never outside the scope's Claude folder, whatever the index says.
    if (!pathx::IsAbs(path) || path.size() <= claude_dir.size() + 1 ||
        path.compare(0, claude_dir.size() + 1, claude_dir + "/") != 0)
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (siblings.count(path) == 0) kept.push_back(path);
  }
  return kept;
}

// The warnings about hook registrations the user changed, read off
// settings.json as it is now; the uninstall executor then strips it.
Result<std::vector<std::string>> NativeRemovalWarnings(const std::string& parent,
                                                       const std::string& root,
                                                       const std::string& claude_dir,
                                                       const std::string& kit, bool project) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> kept, KeptNativePaths(parent, root, claude_dir));
  std::vector<std::string> warnings;
  NativeSettingsStripSets strip_sets = NativeSettingsStripSetsFor(claude_dir, kept, project);
  auto expected = ReadNativeHookExpectations(NativeHookExpectationsPath(root), kit);
  if (!expected.ok() || !expected->read) return warnings;
  strip_sets.recordedForms = RecordedNativeHookForms(claude_dir, project, expected->events);
  auto bytes = fsutil::ReadRegularIfPresent(pathx::Join({claude_dir, "settings.json"}));
  if (!bytes.ok() || !bytes->has_value() || strip_sets.empty()) return warnings;
  auto strip = StripClaudeNativeSettingsContent(**bytes, strip_sets);
  if (strip.ok())
    warnings = ChangedNativeHookRemovalWarnings(claude_dir, project, expected->events, *strip);
  return warnings;
}

// The install's path services take the user-level files an activation
// changes in their own record.
Result<installtxn::UserPluginMutationPaths> UserPluginMutationPathsOf(
    const std::string& plugins_root, const std::string& plugin, const std::string& marketplace) {
  auto paths = ResolveUserPluginMutationPaths(plugins_root, plugin, marketplace);
  if (!paths.ok()) return paths.error();
  installtxn::UserPluginMutationPaths out;
  out.Settings = paths->Settings;
  out.RuntimeConfig = paths->RuntimeConfig;
  out.MarketplaceManifest = paths->MarketplaceManifest;
  out.InstalledPluginsRegistry = paths->InstalledPluginsRegistry;
  out.KnownMarketplacesRegistry = paths->KnownMarketplacesRegistry;
  out.PluginCache = paths->PluginCache;
  return out;
}

// Single skills: <Claude home>/skills, or the project's .claude/skills.
Result<std::string> StoreSkillsRoot(bool global, const std::string& project) {
  if (!global) return pathx::Join({project, framework::kHomeFolder, "skills"});
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveClaudeHomeFromEnv());
  return pathx::Join({home, "skills"});
}

Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  ZV_ASSIGN_OR_RETURN(std::string root, StoreSkillsRoot(project.empty(), project));
  return std::vector<std::string>{root};
}

// The uninstall of a kit's plugin: the program's own uninstall, then the
// marketplace beside the plugin and the settings of the scope.
framework::PluginDeactivationPlan PlanDeactivation(const std::string& kit, const std::string& root,
                                                   const framework::PluginActivation& activation,
                                                   const std::string& runtime_home) {
  const bool project = activation.Scope == "project";
  framework::PluginDeactivationPlan out;
  out.Steps.push_back("claude plugin uninstall " + PluginFolderName(kit) +
                      "@zolvane-local --scope " + (project ? "project" : "user"));
  out.ConfigPaths.push_back(
      pathx::Join({pathx::Dir(pathx::Clean(root)), ".claude-plugin", "marketplace.json"}));
  if (project)
    out.ConfigPaths.push_back(pathx::Join({activation.ProjectDir, ".claude", "settings.json"}));
  else if (!runtime_home.empty())
    out.ConfigPaths.push_back(pathx::Join({runtime_home, "settings.json"}));
  return out;
}

// Kits go to Claude Code natively or as its plugin, for the user or a
// project.
const framework::PluginDeliveryCapability& PluginDelivery() {
  static const framework::PluginDeliveryCapability k{
      .UserPluginRecoveryPaths = UserPluginRecoveryPaths,
      .UserPluginEnabled = [](const std::string& home, const std::string& kit) {
        return ZolvanePluginEnabled(pathx::Join({home, "settings.json"}), kit);
      },
      .ProjectPluginRecord = ProjectRuntimeOwnershipPath,
      .DeactivatePlugin = DeactivateKitPlugin,
      .PlanDeactivation = PlanDeactivation,
      .ProjectRuntimeOwnershipDir = ProjectRuntimeOwnershipDir,
      .PluginFolderName = PluginFolderName,
      .PluginManifestRel = kPluginManifestRel,
      .PluginBuildFolder = kPluginBuildFolder,
      .DetectInstallModes = DetectInstallModes,
      .DetectProjectInstallModes = DetectProjectInstallModes,
      .ProjectInstallModeKits = DiscoverProjectInstallModeKitNames,
      .RemovePluginModeResidue = RemoveClaudePluginModeResidue,
      .NativeRemovalWarnings = NativeRemovalWarnings,
      .UserPluginMutationPaths = UserPluginMutationPathsOf,
  };
  return k;
}

// A Claude Code plugin's manifest names its author as an object.
const framework::PluginManifestCapability& PluginManifest() {
  static const framework::PluginManifestCapability k{
      .Rel = kPluginManifestRel,
      .Verify =
          [](const std::string& plugin, const std::string& dir) {
            return framework::VerifyProductPluginManifest(
                plugin, dir, kPluginManifestRel, "", [](const json::Value& m) {
                  const json::Value* a = m.Get("author");
                  return a != nullptr && a->is_object() ? a->GetString("name") : std::string();
                });
          },
  };
  return k;
}

// The user's Claude home may hold what the product did not write before
// its first native install.
const framework::HomeTakeoverCapability& HomeTakeover() {
  static const framework::HomeTakeoverCapability k{
      .TakeOverHome = TakeOverForeignClaudeHomeWithProgress,
      .StampTakenOverHome = StampTakenOverHome,
      .TakeoverMutationPaths = TakeoverMutationPaths,
  };
  return k;
}

}  // namespace

// The generic uninstall plan proves Claude Code's native files by their
// recorded hashes and strips the kit's registrations out of its
// settings.json.
const framework::GenericUninstallCapability& GenericUninstall() {
  static const framework::GenericUninstallCapability k{.SettingsStrip = PlanSettingsStrip};
  return k;
}

// `skills route` routes for Claude Code, and `skill add` adds a kit's skill
// to its native install.
const framework::LocalSkillsCapability& LocalSkills() {
  static const framework::LocalSkillsCapability k{.AddNativeSkill = InstallAdditiveNativeSkill};
  return k;
}

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.legacy_scan = migrate::DiscoverClaudeCodeLegacy;
  b.explain_refresh_refusal = ExplainRefreshRefusal;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.generic_uninstall = &GenericUninstall();
  b.project_route_collision = ProjectRouteCollision;
  b.uninstall_shared_configs = UninstallSharedConfigs;
  b.clears_orphan_legacy_skills = true;
  b.legacy_replacement_dry_install = true;
  b.plugin_delivery = &PluginDelivery();
  b.plugin_manifest = &PluginManifest();
  b.home_takeover = &HomeTakeover();
  b.store_skills_root = StoreSkillsRoot;
  b.skills_roots = SkillsRoots;
  b.local_skills = &LocalSkills();
  b.doctor_check = DoctorCheck;
  b.runtime_home = [] { return framework::ResolveClaudeHome(""); };
  return b;
}

}  // namespace zv::claude_code
