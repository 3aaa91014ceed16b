#include "adapters/pi/behaviour.h"

#include "adapters/framework/observer.h"
#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "adapters/pi/coexistence.h"
#include "adapters/pi/detection.h"
#include "adapters/pi/exclusions.h"
#include "adapters/pi/managed.h"
#include "adapters/pi/nativerules.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/routecollision.h"
#include "adapters/pi/uninstallplan.h"
#include "base/pathx/pathx.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::pi {

namespace {

// The row whose user-level skills root Pi reads as its own too; empty for
// none.
std::string_view SharedSkillsRow() {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtimeinfo::kPi);
  return row != nullptr ? row->reads_skills_root_of : std::string_view();
}

// Every managed write (skills, rules, agents, the MCP sidecar, sidecars
// and scripts) told to the install's transaction.
ctx::Context InstallObservers(const ctx::Context& ctx,
                              const std::shared_ptr<framework::InstallSink>& sink) {
  return framework::SinkObservers(ctx, runtimeinfo::kPi, sink);
}

void AppendProfileFolders(std::vector<std::string>& out, const std::string& profile) {
  for (const char* leaf : {"skills", "rules", "agents", "prompts", "extensions/zolvane-agent"})
    out.push_back(pathx::Join({profile, leaf}));
}

// A project install's folder and the project profile's folders; a global
// one's lifecycle folder and the active profile's folders, as named and as
// resolved through its links.
Result<std::vector<std::string>> NativeMutationRoots(const installtxn::InstallTargetRoute& r, bool,
                                                     const std::string&) {
  std::vector<std::string> out;
  if (!r.ProjectDir.empty()) {
    out.push_back(r.RuntimeDir);
    AppendProfileFolders(out, pathx::Join({r.ProjectDir, ".pi"}));
    return out;
  }
  if (!r.LifecycleDir.empty()) out.push_back(r.LifecycleDir);
  auto dirs = CodingAgentDirs();
  if (!dirs.ok()) return dirs.error();
  if (dirs->empty()) return out;
  const std::string profile = dirs->front();
  AppendProfileFolders(out, profile);
  auto resolved = ResolveThroughExistingAncestor(profile);
  if (!resolved.ok()) return Errorf("resolve Pi profile mutation root: {}", resolved.error());
  AppendProfileFolders(out, *resolved);
  return out;
}

// Pi's exclusions of the copies of Zolvane skills in the user-level skills
// root Pi reads as well (exclusions.h): that of the row Pi's row names (its
// reads_skills_root_of), with the state file in the product home.
framework::SkillExclusions ReconcileSkillExclusions(const framework::BeforeWrite& before,
                                                   const framework::AfterWrite& after) {
  framework::SkillExclusions out;
  auto not_reconciled = [](const Error& e) {
    return "pi: duplicate skill exclusions not reconciled: " + e.Message();
  };
  const auto* outside = framework::BehaviourOf(SharedSkillsRow()).outside_outputs;
  auto root = outside != nullptr ? outside->UserSkillsRoot()
                                 : Result<std::string>(Error::New("no shared user skills root"));
  if (!root.ok()) return {"", {}, {not_reconciled(root.error())}};
  auto home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return {"", {}, {not_reconciled(home.error())}};
  auto r = ReconcileAgentsSkillExclusions(
      root.value(), pathx::Join({home.value(), "pi-agents-skill-exclusions.json"}), before, after);
  if (!r.ok()) return {"", {}, {not_reconciled(r.error())}};
  out.warnings = r->warnings;
  if (r->added > 0) {
    out.notices.push_back(fmt::format(
        "pi: excluded {} duplicate Zolvane skill(s) under {} in {}; Pi keeps its own copies and no "
        "longer reports them as skill conflicts",
        r->added, root.value(), r->settingsPath));
  }
  if (r->removed > 0) {
    out.notices.push_back(
        fmt::format("pi: removed {} Zolvane skill exclusion(s) that no longer apply from {}",
                    r->removed, r->settingsPath));
  }
  if (r->added > 0 || r->removed > 0) out.changedSettingsPath = r->settingsPath;
  return out;
}

// Pi reads that row's user-level skills root too: its exclusions change
// with either side.
bool SkillExclusionsFollow(std::string_view target) {
  if (target == runtimeinfo::kPi) return true;
  std::string_view shared = SharedSkillsRow();
  return !shared.empty() && target == shared;
}

// The global skills folder of the profile a global install writes to; a
// project's .pi/skills.
Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  if (!project.empty()) return std::vector<std::string>{pathx::Join({project, ".pi", "skills"})};
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> profiles, CodingAgentDirs());
  if (profiles.empty()) return std::vector<std::string>{};
  ZV_ASSIGN_OR_RETURN(std::string root, GlobalSkillsRoot(profiles.front()));
  return std::vector<std::string>{root};
}

// The hook extension folders of Pi's installs, in the profile and in a
// project's .pi.
const framework::OwnLifecycleFolderCapability& OwnLifecycleFolders() {
  static const framework::OwnLifecycleFolderCapability kCaps{
      .OwnsLifecycleFolder = IsExtensionLifecycleFolder,
      .ProjectLifecycleFolder = ProjectLifecycleFolder,
      .GlobalInstallDir = GlobalInstallDir,
  };
  return kCaps;
}

const framework::RefreshPathRulesCapability& RefreshPathRules() {
  static const framework::RefreshPathRulesCapability kCaps{
      .MakeRules = NativePathRules,
      .MessageName = "Pi",
  };
  return kCaps;
}

const framework::SkillExclusionsCapability& DuplicateSkillExclusions() {
  static const framework::SkillExclusionsCapability kCaps{
      .Reconcile = ReconcileSkillExclusions,
      .Follows = SkillExclusionsFollow,
  };
  return kCaps;
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.install_observers = InstallObservers;
  b.native_mutation_roots = NativeMutationRoots;
  b.project_route_collision = ProjectRouteCollision;
  b.coexistence_warnings = CoexistenceWarnings;
  b.coexistence_rank = 1;
  b.fresh_reset_as_refresh = true;
  b.refresh_path_rules = &RefreshPathRules();
  b.project_install_evidence = ProjectInstallEvidence;
  b.uninstall_planner = PlanUninstall;
  b.own_lifecycle_folders = &OwnLifecycleFolders();
  b.skill_exclusions = &DuplicateSkillExclusions();
  b.runtime_home = GlobalProfileDir;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::pi
