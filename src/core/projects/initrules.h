// The path rules of `zv init`: which files of a project count as managed,
// which are never recorded, where the user's own product home sits inside
// a project (the control plane), the checks of the state folder, and the
// values --docs-dir and --plans-dir may take.
//
// Project-relative paths use forward slashes throughout.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::projects {

// The managed roots below a project, walked in this order.
const std::vector<std::string>& ManagedRoots();

// The managed regular files below dir, root by root, each root depth first
// in byte order of names. Links are neither recorded nor entered; the
// control-plane subtree (prefix), regenerable dependency folders, zv's
// control files and script-audit temporaries are left out.
// Formerly discoverZVFiles.
Result<std::vector<std::string>> DiscoverZVFiles(const std::string& dir, const std::string& prefix);

// A path below a managed root that lies inside node_modules, __pycache__,
// .venv and the like.
// Formerly isRegenerableDependencyPath.
bool IsRegenerableDependencyPath(std::string_view rel);
// .zolvane/.script-audit.<1-10 digits>.tmp, the state folder in any case.
// Formerly isProjectScriptAuditTemp.
bool IsProjectScriptAuditTemp(std::string_view rel);
// What init drops from a manifest and never records for this prefix.
std::function<bool(const std::string&)> InitExclusion(std::string prefix);

// The project-relative path of the product home when it lies inside
// <dir>/.zolvane (".zolvane" or ".zolvane/<rest>"), else empty.
// Formerly zolvaneControlPlanePrefix.
Result<std::string> ZolvaneControlPlanePrefix(const std::string& dir);

struct ContainedRel {
  std::string rel;
  bool contained = false;
};
// Formerly identityContainedInitRel.
Result<ContainedRel> IdentityContainedInitRel(const std::string& state_dir, const std::string& home);
// Formerly actualInitPathSuffix.
Result<std::vector<std::string>> ActualInitPathSuffix(const std::string& base,
                                                      const std::vector<std::string>& components);
// Formerly canonicalInitPath.
Result<std::string> CanonicalInitPath(const std::string& path);
// Formerly initRelContainmentPrefix.
std::string InitRelContainmentPrefix(const std::string& state_dir, const std::string& home);
// Formerly isContainedInitRel.
bool IsContainedInitRel(std::string_view rel);
// Formerly projectZolvanePrefix.
std::string ProjectZolvanePrefix(std::string_view rel);

// <dir>/.zolvane must be a real folder and its ownership.json a regular
// file, when they exist (looked at without following links).
// Formerly validateOwnershipStatePath.
Error ValidateOwnershipStatePath(const std::string& dir);
// Formerly dirHasManifest.
Result<bool> DirHasManifest(const std::string& dir);

// A --docs-dir / --plans-dir value: empty means unset. Refusals exit 2.
struct CleanedFlag {
  std::string value;
  bool set = false;
};
// Formerly cleanFlagIfSet.
Result<CleanedFlag> CleanFlagIfSet(std::string_view raw, std::string_view flag);
// Formerly cleanAndValidateDirFlag.
Result<std::string> CleanAndValidateDirFlag(std::string_view flag, std::string_view raw);
// Formerly isRootedDirValue.
bool IsRootedDirValue(std::string_view value);
// Formerly dirFlagWarnings.
std::vector<std::string> DirFlagWarnings(std::string_view docs, std::string_view plans);

}  // namespace zv::projects
