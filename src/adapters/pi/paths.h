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
//
// With an authorized profile (a global install into it) the guard lets that
// profile through, refuses every other one, and refuses them all when the
// authorized profile nests with another; the owned-path checks it is handed
// to then use the profile forms of their messages and leaf rules.
class ProfileGuard {
 public:
  explicit ProfileGuard(const std::string& authorized = "");
  Error Reject(const std::string& path) const;
  // Reject with the path's links resolved anew at every call, not through
  // the folder memo: for checks that come right before a removal, where a
  // link planted since an earlier check must be seen. Only the profiles'
  // own resolution is the one made when the guard was.
  Error RejectResolvingAnew(const std::string& path) const;
  bool Global() const { return !authorized_.empty(); }
  const std::string& Authorized() const { return authorized_; }

 private:
  struct Profile {
    std::string clean;
    std::string resolved;
  };
  // Formerly `resolve`.
  std::string ResolveThroughMemo(const std::string& clean_path) const;
  Error RejectResolved(const std::string& clean, const std::string& resolved) const;

  Error dirsError_;
  std::string authorized_;
  std::vector<Profile> profiles_;
  mutable std::map<std::string, std::string> folders_;  // clean folder -> resolved
};

// The profile a request writes into: the anchor of a global install, none
// for a project install.
inline std::string AuthorizedProfile(bool global, const std::string& anchor) {
  return global ? anchor : std::string();
}

// Whether path lies in any profile, lexically or once its links are
// resolved; the lifecycle commands ask it of the folders and native paths
// they are handed. A relative path fails with "path is not absolute: %q".
Result<bool> IsGlobalCodingAgentPath(const std::string& path);

// The active profile (the first of CodingAgentDirs).
Result<std::string> ActiveCodingAgentDir();
// ResolveThroughExistingAncestor(active profile).
Result<std::string> ResolveCanonicalCodingAgentDir();

// --- Path guards: the destination must stay inside its category root and
// no existing component from the boundary down to it may be a link. ---

enum class Category {
  Extension,
  Skills,
  Rules,
  Agents,
  Prompts,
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
Result<std::string> ProjectPromptsRoot(const std::string& extension_root,
                                       const std::string& anchor);
Result<std::string> ProjectAgentRunnerRoot(const std::string& extension_root,
                                           const std::string& anchor);
Result<std::string> ProjectMCPPath(const std::string& extension_root, const std::string& anchor);
Result<std::string> ProjectSidecarRoot(const std::string& extension_root,
                                       const std::string& anchor);

// --- Global category roots inside the active profile D ---
// D/extensions/zolvane-hooks-<kit>, or the lifecycle folder when it names
// exactly that folder:
//   "pi emitter: extension root must end in %q"
//   "pi emitter: extension root %q is outside the active Pi profile extension directory"
Result<std::string> GlobalExtensionRoot(const std::string& profile, const std::string& kit,
                                        const std::string& lifecycle_dir);
Result<std::string> GlobalSkillsRoot(const std::string& profile);
Result<std::string> GlobalRulesRoot(const std::string& profile);
Result<std::string> GlobalAgentsRoot(const std::string& profile);
Result<std::string> GlobalPromptsRoot(const std::string& profile);
Result<std::string> GlobalAgentRunnerRoot(const std::string& profile);
Result<std::string> GlobalMCPPath(const std::string& profile);
Result<std::string> GlobalSidecarRoot(const std::string& extension_root,
                                      const std::string& profile);

// --- Owned names ---

// "zv-<kit>-<stem>.md"; "pi emitter: rule name %q is not portable".
Result<std::string> OwnedRuleFileNameFor(const std::string& kit, const std::string& name);
bool IsOwnedRuleFileName(const std::string& kit, const std::string& file_name);
// Plan.md, Explore.md or "zv-<kit>-<name>.md";
// "pi emitter: agent name %q is not portable".
Result<std::string> OwnedAgentFileNameFor(const std::string& kit, const std::string& name);
bool IsOwnedAgentFileName(const std::string& kit, const std::string& file_name);
// A prompt template of a kit's command: "zv-<name>.md", the name portable,
// as the skill folders are named (Pi shares one prompts folder between the
// user and every kit).
bool IsOwnedPromptFileName(std::string_view file_name);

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
Error ValidateOwnedProjectPromptPath(const std::string& path, const std::string& root,
                                     const std::string& boundary);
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

// --- Owned-path validators of a global install into profile ---
Error ValidateOwnedGlobalSkillPath(const std::string& path, const std::string& root,
                                   const std::string& profile);
Error ValidateOwnedGlobalRulePath(const std::string& path, const std::string& root,
                                  const std::string& profile, const std::string& kit);
Error ValidateOwnedGlobalAgentPath(const std::string& path, const std::string& root,
                                   const std::string& profile, const std::string& kit);
Error ValidateOwnedGlobalPromptPath(const std::string& path, const std::string& root,
                                    const std::string& profile);
Error ValidateOwnedGlobalMCPPath(const std::string& path, const std::string& profile);
Error ValidateOwnedGlobalAgentRunnerPath(const std::string& path, const std::string& root,
                                         const std::string& profile);
Error ValidateOwnedGlobalSidecarPath(const std::string& path, const std::string& root,
                                     const std::string& profile);
Error ValidateOwnedGlobalExtensionScriptsPath(const std::string& path,
                                              const std::string& scripts_root,
                                              const std::string& extension_root,
                                              const std::string& profile);

// --- The same checks in the scope of the guard: the project form with a
// guard of no profile, the global form with the boundary as the profile and
// a guard authorized for it. The emission's categories use these. ---
Error ValidateOwnedRulePath(const std::string& path, const std::string& root,
                            const std::string& boundary, const std::string& kit,
                            const ProfileGuard& guard);
Error ValidateOwnedAgentPath(const std::string& path, const std::string& root,
                             const std::string& boundary, const std::string& kit,
                             const ProfileGuard& guard);
Error ValidateOwnedPromptPath(const std::string& path, const std::string& root,
                              const std::string& boundary, const ProfileGuard& guard);
Error ValidateOwnedMCPPath(const std::string& path, const std::string& boundary,
                           const ProfileGuard& guard);
Error ValidateOwnedAgentRunnerPath(const std::string& path, const std::string& root,
                                   const std::string& boundary, const ProfileGuard& guard);
Error ValidateOwnedSidecarPath(const std::string& path, const std::string& root,
                               const std::string& boundary, const ProfileGuard& guard);
Error ValidateOwnedExtensionScriptsPath(const std::string& path, const std::string& scripts_root,
                                        const std::string& extension_root,
                                        const std::string& boundary, const ProfileGuard& guard);

// One kit's category roots in one project or profile; empty roots are
// unused.
struct NativeOwnershipRoots {
  std::string skillsRoot;
  std::string rulesRoot;
  std::string agentsRoot;
  std::string promptsRoot;
  std::string runnerRoot;
  std::string mcpPath;
  std::string sidecarRoot;
  std::string scriptsRoot;
  std::string projectBoundary;
  std::string kit;
  bool global = false;
  std::string profileBoundary;  // the profile of a global install

  // A recorded native path must be an owned path of one of the roots. The
  // guard, when given, does the profile check.
  Error ValidatePath(const std::string& path, const ProfileGuard* guard = nullptr) const;
  bool IsSidecarPath(const std::string& path) const;
  bool IsRunnableScriptsPath(const std::string& path) const;
};

}  // namespace zv::pi
