// Where a kit lands: the folder of its Claude Code plugin, the per-kit
// lifecycle folder of each adapter, the build folder, the emit destination
// of the Claude Code target and its pair of runtime and lifecycle roots, and
// the safety rules that go with them. Nothing here writes anything.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/errors/result.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

// The row a kit delivered as a plugin goes to: the first of targets that
// offers plugin delivery, else the first row that does (a caller naming no
// targets); an error when no row does. Its folder names and hooks are the
// plugin's.
using PluginRow = framework::Offer<framework::PluginDeliveryCapability>;
Result<PluginRow> PluginRowOf(std::span<const std::string> targets = {});
// The id of that row; "" when no row takes plugins.
std::string PluginRowId(std::span<const std::string> targets = {});

// "install_path: kit name must not be empty".
const Error& ErrEmptyKitName();

// The user's home: HOME, then USERPROFILE.
Result<std::string> UserHome();

// <plugin root>/zv-<kit>: ZOLVANE_PLUGIN_DIR (links refused) or the Claude
// home's plugins folder (ZOLVANE_CLAUDE_HOME, else <home>/.claude),
// validated, in its cleaned (not resolved) form.
Result<std::string> ResolveInstallPath(const std::string& kit);
// The same with the plugin root replaced by its canonical form.
Result<std::string> ResolveCanonicalInstallPath(const std::string& kit);
std::string ResolveInstallPathFromPaths(const std::string& kit, const std::string& user_home,
                                        const std::string& plugin_root);

// User scope: <product home>/adapters/<runtime>/<kit>; project scope:
// <project>/<plugin folder of kit> for a row that takes plugins (an empty
// runtime: the default target), <project>/<kit> otherwise. An empty project
// is the working directory.
Result<std::string> ResolveAdapterInstallPath(const std::string& kit, const std::string& runtime,
                                              bool global, const std::string& project);
// <product home>/adapters: the parent of every row's user-level lifecycle
// folders.
Result<std::string> ResolveUserAdaptersDir();
Result<std::string> ResolveAdapterInstallPathFromPaths(const std::string& kit,
                                                       const std::string& runtime, bool global,
                                                       const std::string& project,
                                                       const std::string& user_home,
                                                       const std::string& product_home);
std::string ResolveProjectAdapterLifecyclePath(const std::string& project,
                                               const std::string& runtime, const std::string& kit);
// <working directory>/.claude-plugin-build/zv-<kit>.
Result<std::string> ResolveBuildDir(const std::string& kit);
// The cleaned project folder, or the working directory when it is empty.
Result<std::string> ResolveInstallProjectDir(const std::string& project);

// A build, the native or plugin destination in the user's home or the
// project, or none without a claude-code target.
Result<runtimeinfo::Destination> ResolveInstallDestination(const std::vector<std::string>& targets,
                                                           bool global, bool build_only,
                                                           bool plugin_mode);

// The runtime root and the lifecycle root of runtime's route to a destination
// (a native one in the runtime's own home and lifecycle folders).
Result<std::pair<std::string, std::string>> ResolveInstallRoots(
    const std::string& kit, const std::string& runtime, runtimeinfo::Destination destination,
    const std::string& project);

// The path whose parent the install run takes as its base folder.
Result<std::string> ResolveInstallPathWithBase(const std::string& kit,
                                               const std::vector<std::string>& targets, bool global,
                                               const std::string& base);

// The canonical plugin root; refuse_link refuses a root that is itself a link.
Result<std::string> CanonicalInstallPluginRoot(const std::string& root, bool refuse_link);
Result<std::string> CanonicalExistingPluginDir(const std::string& dir);
// A segment of the path (split at "/" and "\" alike) is "..".
bool ContainsParentTraversal(std::string_view path);

// On Windows a drive-relative --out ("C:", "C:dist") is refused.
Error ValidateOutDirForOS(std::string_view os, std::string_view out);
// The operating system name of this build: "windows", "darwin" or "linux".
std::string_view CurrentOS();

}  // namespace zv::kitengine
