// Where a Pi install may write, and which paths in it a kit owns.
//
// Pi keeps a user-wide profile (~/.pi/agent, or the folder PI_CODING_AGENT_DIR
// names) and a per-project .pi folder with the same layout. A project install
// must never reach into a profile, not even through a link, and a kit only
// ever touches paths whose names say it owns them: skill folders "zv-*",
// "zv-<kit>-*.md" rules and agents, the agent runner's index.ts, the mcp.json
// sidecar, and the sidecars and scripts inside the kit's own hook extension.
// Nothing here writes; the checks read the environment, file types and link
// targets only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::pi {

inline constexpr std::string_view kExtensionPrefix = "zolvane-hooks-";
inline constexpr std::string_view kProfileOverrideEnv = "PI_CODING_AGENT_DIR";

// SHA-256 of the bytes as 64 lower-case hex digits: the hash of every Pi
// ownership record.
std::string HashSkillData(std::string_view data);

// ^zv-[a-z0-9]+(?:-[a-z0-9]+)*$
bool IsOwnedSkillDirName(std::string_view name);

// --- Profiles ---

// The override profile (when set and another folder) and then the default
// profile ~/.pi/agent; the first is the one a global install writes to.
Result<std::vector<std::string>> CodingAgentDirs();

// The path with the links of its longest existing ancestor resolved and the
// missing rest appended.
Result<std::string> ResolveThroughExistingAncestor(const std::string& path);

// Refuses a path inside a protected profile other than the authorized one
// (none when authorized is empty):
//   "refusing to mutate global Pi profile path %q"
//   "refusing authorized Pi profile %q that nests with protected profile %q"
Error RejectForeignCodingAgentPath(const std::string& path, const std::string& authorized);

// RejectForeignCodingAgentPath(path, "") for the many paths one emission
// writes: the profiles are looked up and resolved once, and so is each folder
// the checked paths sit in; a path that is itself a link is resolved on its
// own. A folder made after its first check keeps the resolution it had then,
// which is what a real folder made there resolves to; the writes never follow
// a link, so one planted later cannot carry a write into a profile. Meant to
// live for one pass over a category's files, not longer.
class ProfileGuard {
 public:
  ProfileGuard();
  Error Reject(const std::string& path) const;

 private:
  struct Profile {
    std::string clean;
    std::string resolved;
  };
  std::string resolve(const std::string& clean_path) const;

  Error dirsError_;
  std::vector<Profile> profiles_;
  mutable std::map<std::string, std::string> folders_;  // clean folder -> resolved
};

// --- Path guards: the destination must stay inside its category root and
// no existing component from the boundary down to it may be a link. ---

enum class Category {
  Extension,
  Skills,
  Rules,
  Agents,
  AgentRunner,
  MCP,
  Sidecar,
  RunnableScripts,
};

Error ValidateCategoryPath(Category c, const std::string& boundary, const std::string& root,
                           const std::string& dest);
inline Error ValidateExtensionPath(const std::string& b, const std::string& r,
                                   const std::string& d) {
  return ValidateCategoryPath(Category::Extension, b, r, d);
}
inline Error ValidateSkillsPath(const std::string& b, const std::string& r, const std::string& d) {
  return ValidateCategoryPath(Category::Skills, b, r, d);
}

// --- Project category roots, from the extension root E (which must sit in
// <project>/.pi/extensions) and the project boundary. ---
Result<std::string> ProjectPiDir(const std::string& extension_root);
Result<std::string> ProjectSkillsRoot(const std::string& extension_root, const std::string& anchor);
Result<std::string> ProjectRulesRoot(const std::string& extension_root, const std::string& anchor);
Result<std::string> ProjectAgentsRoot(const std::string& extension_root, const std::string& anchor);
Result<std::string> ProjectAgentRunnerRoot(const std::string& extension_root,
                                           const std::string& anchor);
Result<std::string> ProjectMCPPath(const std::string& extension_root, const std::string& anchor);
Result<std::string> ProjectSidecarRoot(const std::string& extension_root,
                                       const std::string& anchor);

// --- Owned names ---

// "zv-<kit>-<stem>.md"; "pi emitter: rule name %q is not portable".
Result<std::string> OwnedRuleFileNameFor(const std::string& kit, const std::string& name);
bool IsOwnedRuleFileName(const std::string& kit, const std::string& file_name);
// Plan.md, Explore.md or "zv-<kit>-<name>.md";
// "pi emitter: agent name %q is not portable".
Result<std::string> OwnedAgentFileNameFor(const std::string& kit, const std::string& name);
bool IsOwnedAgentFileName(const std::string& kit, const std::string& file_name);

// --- Owned-path validators of a project install ---
Error ValidateOwnedProjectSkillPath(const std::string& path, const std::string& root,
                                    const std::string& boundary);
Error ValidateOwnedProjectSkillPath(const std::string& path, const std::string& root,
                                    const std::string& boundary, const ProfileGuard& guard);
// The checks of ValidateOwnedProjectSkillPath (Rule, Agent) but the one for
// links, for a path whose components ValidateCategoryPath has just checked
// from the same boundary.
Error ValidateOwnedProjectSkillName(const std::string& path, const std::string& root,
                                    const std::string& boundary, const ProfileGuard& guard);
Error ValidateOwnedProjectRuleName(const std::string& path, const std::string& root,
                                   const std::string& boundary, const std::string& kit,
                                   const ProfileGuard& guard);
Error ValidateOwnedProjectAgentName(const std::string& path, const std::string& root,
                                    const std::string& boundary, const std::string& kit,
                                    const ProfileGuard& guard);
Error ValidateOwnedProjectRulePath(const std::string& path, const std::string& root,
                                   const std::string& boundary, const std::string& kit);
Error ValidateOwnedProjectAgentPath(const std::string& path, const std::string& root,
                                    const std::string& boundary, const std::string& kit);
Error ValidateOwnedProjectMCPPath(const std::string& path, const std::string& boundary);
Error ValidateOwnedProjectAgentRunnerPath(const std::string& path, const std::string& root,
                                          const std::string& boundary);
Error ValidateOwnedProjectSidecarPath(const std::string& path, const std::string& root,
                                      const std::string& boundary);
Error ValidateOwnedProjectExtensionScriptsPath(const std::string& path,
                                               const std::string& scripts_root,
                                               const std::string& extension_root,
                                               const std::string& boundary);
Error ValidateOwnedProjectExtensionPath(const std::string& path,
                                        const std::string& extension_root,
                                        const std::string& boundary);

// One kit's category roots in one project; empty roots are unused.
struct NativeOwnershipRoots {
  std::string skillsRoot;
  std::string rulesRoot;
  std::string agentsRoot;
  std::string runnerRoot;
  std::string mcpPath;
  std::string sidecarRoot;
  std::string scriptsRoot;
  std::string projectBoundary;
  std::string kit;

  // A recorded native path must be an owned path of one of the roots. The
  // guard, when given, does the profile check.
  Error ValidatePath(const std::string& path, const ProfileGuard* guard = nullptr) const;
  bool IsSidecarPath(const std::string& path) const;
  bool IsRunnableScriptsPath(const std::string& path) const;
};

}  // namespace zv::pi
