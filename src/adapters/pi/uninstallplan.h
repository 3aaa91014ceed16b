// Pi's share of a kit uninstall (the row's Behaviour::uninstall_planner and
// the executor steps its plan carries for its anchored removals). A Pi kit's records live in its hook extension folder
// (a project's .pi/extensions/zolvane-hooks-<kit> or the one in the primary
// Pi profile), inside the profile Pi itself reads: every recorded path is
// checked against the area of the profile or project it falls in with the
// adapter's owned-path validators, only the primary profile is ever
// changed, and every removal is anchored below its native root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

// Plans a Pi lifecycle folder: its own files as the listing classified
// them, the recorded native files at their recorded hashes and not claimed
// by a sibling kit, every removal anchored below its root.
Error PlanUninstall(const ctx::Context& ctx, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope& scope);

// Whether root is shaped like a kit's hook extension folder,
// <...>/extensions/zolvane-hooks-<kit>.
bool IsExtensionLifecycleFolder(const std::string& root);

// "SKILL.md" (any letter case) must name the folder that holds it in its
// front matter, as "name: <folder>"; every other file passes.
Error ValidateSkillIdentityAtDelete(std::string_view rel, std::string_view content);

// The checks the executor repeats before a Pi removal: no foreign profile,
// and the path is still one the kit may own where it lies.
Error RecheckPiRemoval(const framework::UninstallPlan& plan, const std::string& path);

// Proves and removes one anchored file; false when it was already gone.
// Mutation points "after-anchored-hash" and "after-anchored-quarantine".
Result<bool> ExecuteAnchoredRemoval(const framework::UninstallPlan& plan, const std::string& path,
                                    const framework::AnchoredRemoval& d);

// --- Pi paths ---
// Relative paths inside a Pi lifecycle folder ("\\" read as "/") that the
// root's own classification leaves to the sidecar and scripts checks.
bool IsPiLifecycleSidecarRel(std::string_view rel);
bool IsPiRunnableScriptsRel(std::string_view rel);
// The native roots of a project Pi install, from its lifecycle folder
// <project>/.pi/extensions/zolvane-hooks-<kit>; ok false for any other
// folder.
struct PiProjectRoots {
  std::string skills;
  std::string rules;
  std::string agents;
  std::string prompts;
  std::string runner;
  bool ok = false;
};
Result<PiProjectRoots> ProjectPiNativeRoots(const std::string& lifecycle_dir,
                                            const std::string& kit);
// <project>/.pi/mcp.json, and the kit's hook extension folder, from the
// roots; "" when they name no project .pi folder.
std::string ProjectPiMCPPathFromRoots(const PiProjectRoots& roots);
std::string ProjectPiExtensionRootFromNativeRoots(const PiProjectRoots& roots,
                                                  const std::string& kit);
// The primary Pi profile when the folder lies in a global Pi profile, else
// ""; a folder in any other profile is refused, so only the primary one is
// ever changed.
Result<std::string> AuthorizePiProfileForLifecycle(const std::string& lifecycle_dir);
// Whether path is one the kit may own in the profile (its skills, rules,
// agents, mcp.json, the agent runner or its own hook extension folder),
// resolved through its parent and free of links below the profile.
Error ValidateGlobalPiNativePath(const std::string& path, const std::string& profile,
                                 const std::string& kit);
Error ValidateGlobalPiRemovalPath(const std::string& lifecycle_dir, const std::string& kit,
                                  const std::string& path);
// A recorded project path is one the kit may own in the area of the
// project's .pi it falls in (skills, rules, agents, the agent runner,
// mcp.json, the hook extension's sidecars and scripts).
Error ValidateProjectPiNativePath(const std::string& path, const PiProjectRoots& roots,
                                  const std::string& kit);
// The project lifecycle folder is a real folder of the kit's, in no
// profile and reached through no link.
Error ValidateProjectPiExtensionRoot(const std::string& lifecycle_dir, const std::string& kit);
// A removal inside the lifecycle folder, or one of a native path.
Error ValidateProjectPiRemovalPath(const std::string& lifecycle_dir, const PiProjectRoots& roots,
                                   const std::string& kit, const std::string& path);
// The root a project removal is anchored to: the first of the native
// roots or the lifecycle folder that holds it, or .pi for mcp.json.
Result<std::string> PiNativeAnchorRoot(const std::string& path, const std::string& lifecycle_dir,
                                       const PiProjectRoots& roots);
Result<framework::AnchoredRemoval> PlanPiAnchoredRemoval(const std::string& root,
                                                         const std::string& path,
                                                         const std::string& expected_hash);

}  // namespace zv::pi
