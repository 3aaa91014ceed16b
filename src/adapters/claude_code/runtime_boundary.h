// The folders plugin activation and deactivation work in, and the proof
// that they are still the ones that were opened.
//
// A project runtime boundary holds the canonical project folder as an
// anchored root and the identities of the folder and of every ancestor; a
// user runtime boundary holds the identities of the Claude home, the
// plugins roots and their ancestors. Validating either one around each step
// turns a concurrent swap of a folder or retarget of a link into one
// recognisable error instead of a write into the wrong place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

// "project runtime ownership: project or ancestor changed during lifecycle operation"
const Error& ErrProjectRuntimeChanged();

// ---- project scope ----

struct ProjectRuntimeAncestor {
  std::string path;
  fsutil::FileInfo identity;
};

class ProjectRuntimeBoundary {
 public:
  const std::string& ProjectDir() const { return project_dir_; }
  const fsutil::Root& RootHandle() const { return root_; }
  const fsutil::FileInfo& Identity() const { return identity_; }
  // None when the project folder and its ancestors are the recorded ones.
  Error Validate() const;
  // The project-relative path of an absolute path strictly below the
  // project, proved by identity inside an unchanged boundary.
  Result<std::string> Rel(const std::string& path) const;
  void Close();

 private:
  friend Result<ProjectRuntimeBoundary> OpenProjectRuntimeBoundary(const std::string&);
  std::string project_dir_;
  fsutil::Root root_;
  fsutil::FileInfo identity_;
  bool has_identity_ = false;
  std::vector<ProjectRuntimeAncestor> ancestors_;
};

// Absolute, clean, links resolved; a folder that does not exist comes back
// clean and absolute without error.
Result<std::string> CanonicalProjectRuntimeDir(const std::string& project_dir);
Result<ProjectRuntimeBoundary> OpenProjectRuntimeBoundary(const std::string& project_dir);
// None for no boundary; else Validate, then the project's runtime roots
// must still be free of links.
Error ValidateProjectRuntimeBoundary(const ProjectRuntimeBoundary* boundary);
Result<std::string> ProjectRuntimeRelByIdentity(const fsutil::FileInfo* identity,
                                                const std::string& path);
// .claude and .claude-plugin of the project: inside it and not reached
// through a link.
Error EnsureProjectRuntimeRootsSafe(const std::string& project_dir);
Error EnsureProjectRuntimePathSafe(const std::string& project_dir, const std::string& path);

bool SafeRuntimeRelPath(std::string_view rel);
bool PathWithinProject(const std::string& project_dir, const std::string& path);
int PathDepth(std::string_view path);
Result<std::string> ResolveRuntimeOwnedPath(const std::string& project_dir,
                                            const std::string& rel);
Result<std::string> CanonicalRuntimeOwnedRelPath(const std::string& rel);
std::string RuntimeOwnedRelKey(std::string_view rel);

// ---- user scope ----

bool SafeRuntimeComponent(std::string_view name);

struct UserPluginMutationPaths {
  std::string Settings;
  std::string RuntimeConfig;
  std::string RuntimeConfigLock;
  std::string Backups;
  std::string MarketplaceManifest;
  std::string InstalledPluginsRegistry;
  std::string KnownMarketplacesRegistry;
  std::string PluginCache;
  std::string MarketplaceCheckout;

  std::vector<std::string> Paths() const;
  std::vector<std::string> PersistentFilePaths() const;
};

Result<std::string> AbsoluteUserMutationPath(std::string_view path);
Result<std::string> CanonicalUserMutationRoot(std::string_view path);
Result<std::string> CanonicalUserMutationPath(std::string_view path);
Result<std::string> CanonicalUserRuntimeDescendant(const std::string& root,
                                                   const std::string& path);
// Cleaned paths equal; letter case is ignored only where names ignore it.
bool SameUserMutationPath(std::string_view a, std::string_view b);
std::string UserRuntimePathKey(std::string_view path);

// plugins_root blank: the configured plugins root; marketplace empty:
// zolvane-local.
Result<UserPluginMutationPaths> ResolveUserPluginMutationPaths(const std::string& plugins_root,
                                                               const std::string& plugin_name,
                                                               const std::string& marketplace);

struct UserRuntimePathAnchor {
  std::string path;
  std::string canonical;
};
struct UserRuntimePathIdentity {
  std::string path;
  fsutil::FileInfo identity;
  std::string link;
};

class UserRuntimeBoundary {
 public:
  Error Validate() const;
  const std::vector<UserRuntimePathAnchor>& Anchors() const { return anchors_; }
  const std::vector<UserRuntimePathIdentity>& States() const { return states_; }

 private:
  friend Result<UserRuntimeBoundary> OpenUserRuntimeBoundary(const std::vector<std::string>&);
  std::vector<UserRuntimePathAnchor> anchors_;
  std::vector<UserRuntimePathIdentity> states_;
};

Result<UserRuntimeBoundary> OpenUserRuntimeBoundary(const std::vector<std::string>& paths);
// None for no boundary.
Error ValidateUserRuntimeBoundary(const UserRuntimeBoundary* boundary);
Error ValidateActivationRuntimeBoundaries(const ProjectRuntimeBoundary* project,
                                          const UserRuntimeBoundary* user);
// The reworded error for a boundary change during operation, else none.
Error DescribeRuntimeBoundaryChange(std::string_view operation, const Error& err);

// Runners that check the boundary right before (a failure stops the run)
// and right after (a failure is joined to the run's own answer) each run.
// The boundary must outlive the runner.
ClaudeCLIRunner ProjectBoundaryRunner(const ProjectRuntimeBoundary* boundary,
                                      ClaudeCLIRunner inner);
ClaudeCLIRunner UserBoundaryRunner(const UserRuntimeBoundary* boundary, ClaudeCLIRunner inner);

}  // namespace zv::claude_code
