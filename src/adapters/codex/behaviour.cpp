#include "adapters/codex/behaviour.h"

#include <fmt/format.h>

#include "adapters/codex/agentprune.h"
#include "adapters/codex/doctor_checks.h"
#include "adapters/codex/emitscope.h"
#include "adapters/codex/freshladder.h"
#include "adapters/codex/legacyhandover.h"
#include "adapters/codex/mcpregister.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/plugin.h"
#include "adapters/codex/projectlayout.h"
#include "adapters/codex/refreshrefusal.h"
#include "adapters/codex/retarget.h"
#include "adapters/codex/routecollision.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/codex/uninstallplan.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/uninstallevidence.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/preflight.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/migrate/legacyscan.h"

namespace zv::codex {

namespace {

// The pre-image of path is journalled already: the bytes about to be
// written there become its intent.
Error AnnounceBytes(framework::InstallSink& sink, const std::string& path, std::string_view data) {
  const installtxn::FileImage intent = installtxn::DigestImage(path, 0600, digest::Sha256Hex(data));
  return sink.Prepare(path, &intent);
}

// Each file the emitter writes or removes, and the config.toml it may reach
// through a link, told to the install's transaction the same way as Claude
// Code's writes; and the snapshot of hook runtime files it replaces.
ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  MutationObserver obs;
  obs.Before = [sink](const std::string& path) -> Error {
    sink->NoteCreated(path);
    // A path announced with the planned ones has its pre-image already:
    // unless an earlier write of it waits for its registration, the writes
    // go on while the registrar catches up.
    if (!sink->Pending(path) && sink->Planned(path)) return {};
    ZV_TRY_STATUS(sink->Drain());
    return sink->Prepare(path);
  };
  // config.toml is written more than once in one install (the hooks
  // switch, the agent tables, the agent runtime's entry): each write
  // announces its bytes, so that a kill right after one of them leaves a
  // file recovery knows as the run's, not one changed by someone else.
  obs.BeforeLinked = [sink](const std::string& path, const std::string& target,
                            std::string_view data) -> Error {
    sink->NoteCreated(target);
    ZV_TRY_STATUS(sink->Drain());
    ZV_TRY_STATUS(sink->PrepareLinked(path, target));
    if (target != path) return {};
    return AnnounceBytes(*sink, path, data);
  };
  obs.After = [sink](const std::string& path, std::string_view data, uint32_t mode) -> Error {
    return sink->Written(path, data, mode);
  };
  // The digest the writer computed from the bytes spares the post-image
  // hashing them again.
  obs.AfterDigested = [sink](const std::string& path, std::string_view data, uint32_t mode,
                             const std::string& sha256) -> Error {
    return sink->Written(path, data, mode, sha256);
  };
  obs.Removed = [sink](const std::string& path) -> Error {
    ZV_TRY_STATUS(sink->Drain());
    return sink->Removed(path);
  };
  installtxn::HookRuntimeSnapshotter snap =
      sink->HookSnapshotter(installtxn::kCodexHookRuntimeRestoreHint);
  ctx::Context cctx = WithCodexHookRuntimeSnapshot(
      ctx,
      [snap](const ctx::Context& c,
             const std::vector<std::string>& files) -> Result<framework::HookRuntimeSnapshot> {
        auto r = snap(c, files);
        if (!r.ok()) return r.error();
        return framework::HookRuntimeSnapshot{r->ID, r->Recovery};
      });
  return WithLinkedConfigMutationObserver(cctx, std::move(obs));
}

// The skills root (ZOLVANE_CODEX_SKILLS_ROOT, else the project's or the
// user's .agents/skills) and the Codex folder: the project (to validate) or
// its .codex, else ~/.codex and a CODEX_HOME elsewhere.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r,
                                                     bool validation, const std::string& home) {
  std::vector<std::string> out;
  const std::string skills_env = env::Trimmed("ZOLVANE_CODEX_SKILLS_ROOT");
  if (!r.ProjectDir.empty()) {
    out.push_back(skills_env.empty() ? pathx::Join({r.ProjectDir, ".agents", "skills"})
                                     : skills_env);
    out.push_back(validation ? r.ProjectDir : r.RuntimeDir);
    return out;
  }
  const std::string dflt = pathx::Join({home, ".codex"});
  out.push_back(dflt);
  const std::string codex_home = env::CodexHomeOverride();
  if (!codex_home.empty() && pathx::Clean(codex_home) != pathx::Clean(dflt))
    out.push_back(codex_home);
  out.push_back(skills_env.empty() ? pathx::Join({home, ".agents", "skills"}) : skills_env);
  return out;
}

// Codex finds the agent runtime through its user config.toml. A
// registration that fails leaves the kit installed, with a warning.
void RegisterAgentRuntime(const ctx::Context& ctx, framework::InstallSink& sink,
                          std::vector<std::string>& warnings, std::vector<std::string>& notices) {
  auto reg = RegisterMCPServer(
      ctx, "", "", std::nullopt,
      // The bytes go with the announcement: config.toml already holds this
      // install's agent tables, so a kill right after this write leaves a
      // file recovery must know as the run's to take back.
      [&sink](const std::string& path, const std::string& bytes) {
        return AnnounceBytes(sink, path, bytes);
      },
      [&sink](const std::string& path, const std::string& bytes, uint32_t mode) {
        return sink.WrittenExact(path, bytes, mode);
      },
      [](const ctx::Context& c, const std::string& path, std::chrono::nanoseconds limit) {
        return lockhome::AcquirePath(c, path, limit);
      });
  if (!reg.ok()) {
    warnings.push_back(fmt::format("codex MCP runtime not registered: {}", reg.error().Message()));
    return;
  }
  for (const std::string& w : reg->Warnings) warnings.push_back(w);
  if (reg->Changed)
    notices.push_back(fmt::format("registered Codex MCP runtime in {}", reg->ConfigPath));
}

// The config.toml of the project's .codex, else the user's Codex home's
// ("" without a home folder).
std::vector<std::string> UninstallSharedConfigs(const std::string& project) {
  if (!project.empty()) return {pathx::Join({project, ".codex", "config.toml"})};
  return {DefaultCodexConfigPath()};
}

// An agent file is registered in the config.toml of its Codex root.
std::string AgentRegistration(const std::string& path) {
  if (auto ref = CodexAgentFile(path)) return pathx::Join({ref->root, "config.toml"});
  return "";
}

Result<std::string> UserSkillsRoot() { return ResolveNativeSkillsRoot(true, "", false); }

Result<std::string> StoreSkillsRoot(bool global, const std::string& project) {
  return ResolveNativeSkillsRoot(global, project, false);
}

Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  ZV_ASSIGN_OR_RETURN(std::string root, ResolveNativeSkillsRoot(project.empty(), project, false));
  return std::vector<std::string>{root};
}

// A Codex home reached through a linked managed folder: the refusal names
// the command to run against ~/.codex.
Error WithRerun(const Error& cause, const std::string& rerun) {
  const auto* linked = errors::As<LinkedCanonicalCodexDirError>(cause);
  if (linked == nullptr || !linked->Rerun.empty()) return cause;
  LinkedCanonicalCodexDirError e = *linked;
  e.Rerun = rerun;
  return NewLinkedCanonicalCodexDirError(std::move(e));
}

// The Codex folders an atomic batch binds beside the install's own output
// roots, read off the build preview: the skills root's and the Codex home's
// files the install will write. The preview keeps its skills in its own
// folder whatever the override names, as every build does.
Result<std::vector<std::string>> BatchOutputRoots(const std::string& kit,
                                                  const std::string& preview, bool global,
                                                  const std::string& project_dir,
                                                  const std::vector<std::string>& prepared,
                                                  const framework::RuntimePaths& paths) {
  auto build_skills = ResolveNativeSkillsRoot(false, preview, true);
  if (!build_skills.ok()) return build_skills.error();
  if (global) {
    auto files = installtxn::ListRegularFiles(pathx::Join({preview, kit}));
    if (!files.ok()) return files.error();
    auto home = paths.home();
    if (!home.ok()) return home.error();
    auto skills = paths.user_skills_root();
    if (!skills.ok()) return skills.error();
    std::vector<std::string> skill_files;
    Result<fsutil::FileInfo> st = fsutil::Stat(build_skills.value());
    if (st.ok()) {
      auto listed = installtxn::ListRegularFiles(build_skills.value());
      if (!listed.ok()) return listed.error();
      skill_files = std::move(listed).value();
    } else if (!fsutil::IsNotExist(st.error())) {
      return st.error();
    }
    return installtxn::CodexGlobalOutputRoots(home.value(), skills.value(), files.value(),
                                              skill_files);
  }
  auto skills = ResolveNativeSkillsRoot(false, project_dir, false);
  if (!skills.ok()) return skills.error();
  auto project = framework::AbsPath(project_dir.empty() ? std::string(".") : project_dir);
  if (!project.ok()) return project.error();
  auto files = installtxn::ListRegularFiles(pathx::Join({preview, kit}));
  if (!files.ok()) return files.error();
  return installtxn::CodexProjectOutputRoots(build_skills.value(), skills.value(), prepared,
                                             pathx::Join({project.value(), ".codex"}),
                                             files.value());
}

// What older releases left in Codex's folders: the legacy product's skills
// in its skills root and the nested project layout.
const framework::LegacyLayoutCapability& LegacyLayouts() {
  static const framework::LegacyLayoutCapability k{
      .LegacyHandover = LegacyHandover,
      .LegacyHandoverWarning = LegacyHandoverWarning,
      .NestedLayout = DetectLegacyCodexProjectLayout,
      .NestedLayoutOf = FindLegacyCodexProjectLayout,
      .PrepareNestedLayoutMove = PrepareNestedLayoutMove,
      .ProjectRuntimeReport = ProjectRuntimeReport,
  };
  return k;
}

// Codex's config.toml records what zv serves it: the agent runtime, at
// user level, and a table per agent file, which a fresh reset prunes with
// the files.
const framework::InstallRecordsCapability& InstallRecords() {
  static const framework::InstallRecordsCapability k{
      .RegisterUserLevel = RegisterAgentRuntime,
      .BeforeFreshRemoval = PruneCodexAgentTableBeforeRemoval,
      .AfterFreshRemovals = PruneCodexAgentConfigsAfterRemovals,
      .RegistrationOf = AgentRegistration,
  };
  return k;
}

// A Codex install writes into the skills root and the Codex home beside
// the kit's folder; its hooks and their scripts there are ruled on by the
// script ownership ladder.
const framework::OutsideOutputsCapability& OutsideOutputs() {
  static const framework::OutsideOutputsCapability k{
      .UserSkillsRoot = UserSkillsRoot,
      .BatchOutputRoots = BatchOutputRoots,
      .StaleRulings = CodexStaleHookKeeper,
      .OutsideRecordRules = FreshOutsideRules,
  };
  return k;
}

// The refusals that name Codex's own conditions: a home reached through a
// linked managed folder, a project's .codex that is the Codex home.
const framework::OwnRefusalsCapability& OwnRefusals() {
  static const framework::OwnRefusalsCapability k{
      .WithRerun = WithRerun,
      .ProjectRouteRefusal = ProjectRouteRefusal,
  };
  return k;
}

// A Codex plugin's manifest names its author in its interface, as a name
// or an object.
const framework::PluginManifestCapability& PluginManifest() {
  static const framework::PluginManifestCapability k{
      .Rel = kPluginManifestRel,
      .MessageKind = "codex ",
      .Verify =
          [](const std::string& plugin, const std::string& dir) {
            return framework::VerifyProductPluginManifest(
                plugin, dir, kPluginManifestRel, "codex ", [](const json::Value& m) {
                  const json::Value* i = m.Get("interface");
                  const json::Value* a =
                      i != nullptr && i->is_object() ? i->Get("author") : nullptr;
                  if (a != nullptr && a->is_string()) return a->as_string();
                  return a != nullptr && a->is_object() ? a->GetString("name") : std::string();
                });
          },
  };
  return k;
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.legacy_scan = migrate::DiscoverCodexLegacy;
  b.explain_refresh_refusal = ExplainRefreshRefusal;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.project_route_collision = ProjectRouteCollision;
  b.uninstall_planner = PlanUninstall;
  b.uninstall_shared_configs = UninstallSharedConfigs;
  b.legacy_layouts = &LegacyLayouts();
  b.install_records = &InstallRecords();
  b.outside_outputs = &OutsideOutputs();
  b.own_refusals = &OwnRefusals();
  b.plugin_manifest = &PluginManifest();
  b.clears_orphan_legacy_skills = true;
  b.store_skills_root = StoreSkillsRoot;
  b.skills_roots = SkillsRoots;
  b.runtime_home = ResolveCodexHome;
  b.doctor_check = DoctorCheck;
  return b;
}

}  // namespace zv::codex
