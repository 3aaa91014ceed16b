// Which file is the CLI to replace (the update target), and whether a
// package manager owns it. A Homebrew- or Scoop-owned executable is never
// replaced: the update names the manager's own command instead, and when
// the manager's records are there but cannot be confirmed the update is
// refused outright. Homebrew is looked for on macOS and Linux, Scoop on
// Windows; both are plain path and text rules, so they run anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::binaryupdate {

struct InstallManager {
  std::string ID;              // "homebrew", "scoop", or "" when unmanaged
  std::string Name;            // "Homebrew", "Scoop"
  std::string UpgradeCommand;  // "brew upgrade zv", "scoop update zv"
  std::string Evidence;        // the receipt or prefix that proved it
};

using InstallManagerDetector =
    std::function<Result<InstallManager>(const ctx::Context&, const std::string& executable)>;
using ExecutableResolver = std::function<Result<std::string>()>;
// Runs a program with arguments (2 s limit) and returns its combined output;
// a program that is missing or fails is an error.
using ManagerProbe = std::function<Result<std::string>(
    const ctx::Context&, const std::string& program, const std::vector<std::string>& args)>;

// The running executable's path.
Result<std::string> RunningExecutable();

// The absolute CLI path to update: the configured path (its resolved file
// named exactly "zv" or "zv.exe"), else the running executable; a regular
// file, executable outside Windows.
Result<std::string> ResolveCLIUpdateTarget(std::string_view configured,
                                           const ExecutableResolver& resolver = {});
// Formerly resolveCLIUpdateTargetForOS.
Result<std::string> ResolveCLIUpdateTargetForOS(std::string_view configured,
                                                const ExecutableResolver& resolver,
                                                std::string_view os);

// The package manager that owns the executable ("" = the running one).
Result<InstallManager> DetectInstallManager(const ctx::Context& ctx, const std::string& executable);

// The detection with its operating system and probe given.
struct DetectionEnv {
  std::string os;  // "linux", "darwin", "windows"
  ManagerProbe probe;
  ExecutableResolver resolver;
};
Result<InstallManager> DetectInstallManager(const ctx::Context& ctx, const std::string& executable,
                                            const DetectionEnv& env);

// Path containment; on Windows by normalised text (case and slashes).
// Formerly pathWithin.
bool PathWithin(std::string_view path, std::string_view root, std::string_view os);
// Formerly normalizeWindowsPath.
std::string NormalizeWindowsPath(std::string_view p);
// A line whose first field (split at spaces, tabs and "|") is the package.
// Formerly hasPackageToken.
bool HasPackageToken(std::string_view output, std::string_view package);
// The version folder of <...>/<manager>/<package>/<v>/... at most 12 up.
// Formerly versionedManagerRoot.
std::string VersionedManagerRoot(std::string_view executable, std::string_view manager_folder,
                                 std::string_view package, std::string_view os);
// Whether executable is the shim <scoop>/shims/zv.exe of the prefix's root.
// Formerly isScoopPackageShim.
bool IsScoopPackageShim(std::string_view executable, std::string_view prefix);

// The running platform as release documents name it.
std::string PlatformOS();
std::string PlatformArch();

}  // namespace zv::binaryupdate
