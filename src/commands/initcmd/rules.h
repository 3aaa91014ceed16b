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

namespace zv::initcmd {

// The managed roots below a project, walked in this order.
const std::vector<std::string>& managedRoots();

// The managed regular files below dir, root by root, each root depth first
// in byte order of names. Links are neither recorded nor entered; the
// control-plane subtree (prefix), regenerable dependency folders, zv's
// control files and script-audit temporaries are left out.
Result<std::vector<std::string>> discoverZVFiles(const std::string& dir, const std::string& prefix);

// A path below a managed root that lies inside node_modules, __pycache__,
// .venv and the like.
bool isRegenerableDependencyPath(std::string_view rel);
// .zolvane/.script-audit.<1-10 digits>.tmp, the state folder in any case.
bool isProjectScriptAuditTemp(std::string_view rel);
// What init drops from a manifest and never records for this prefix.
std::function<bool(const std::string&)> initExclusion(std::string prefix);

// The project-relative path of the product home when it lies inside
// <dir>/.zolvane (".zolvane" or ".zolvane/<rest>"), else empty.
Result<std::string> zolvaneControlPlanePrefix(const std::string& dir);

struct ContainedRel {
  std::string rel;
  bool contained = false;
};
Result<ContainedRel> identityContainedInitRel(const std::string& state_dir, const std::string& home);
Result<std::vector<std::string>> actualInitPathSuffix(const std::string& base,
                                                      const std::vector<std::string>& components);
Result<std::string> canonicalInitPath(const std::string& path);
std::string initRelContainmentPrefix(const std::string& state_dir, const std::string& home);
bool isContainedInitRel(std::string_view rel);
std::string projectZolvanePrefix(std::string_view rel);

// <dir>/.zolvane must be a real folder and its ownership.json a regular
// file, when they exist (looked at without following links).
Error validateOwnershipStatePath(const std::string& dir);
Result<bool> dirHasManifest(const std::string& dir);

// A --docs-dir / --plans-dir value: empty means unset. Refusals exit 2.
struct CleanedFlag {
  std::string value;
  bool set = false;
};
Result<CleanedFlag> cleanFlagIfSet(std::string_view raw, std::string_view flag);
Result<std::string> cleanAndValidateDirFlag(std::string_view flag, std::string_view raw);
bool isRootedDirValue(std::string_view value);
std::vector<std::string> dirFlagWarnings(std::string_view docs, std::string_view plans);

}  // namespace zv::initcmd
