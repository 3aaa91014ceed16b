// Taking the zv executable from its installed version to a signed release:
// whether an update may and should happen, the release, the artifacts for
// this platform downloaded and verified into <home>/cache/binaries/<version>
// (streamed to disk while hashed), and then either only a report (dry run,
// in a throw-away folder removed on every way out) or the replacement in
// place under the update lock. Nothing runs or is installed unless its size
// and digest match the signed manifest.
//
// Refusals that are not faults (updater switched off, development build,
// package-manager install, nothing newer, release changed since it was
// shown) are results with a status and a message, not errors.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

struct ApplyOptions {
  std::string CurrentVersion;
  std::string Channel;
  std::string Version;
  std::string ExpectedVersion;
  bool AllowDowngrade = false;
  std::string BaseURL;
  std::string ZolvaneHome;
  std::string ExecutablePath;
  InstallManagerDetector ManagerDetector;
  bool ResolveManagedCurrent = false;
  bool AllowInPlaceWindows = false;
  bool IncludeDesktop = false;
  std::string DesktopExecutable;
  std::string InstalledCLIVersion;
  bool DryRun = false;
};

struct ApplyResult {
  // "current", "unknown", "update-available" or "managed-install".
  std::string Status;
  std::string Version;
  bool Applied = false;
  bool RestartRequired = false;
  bool IncludesDesktop = false;
  std::string Message;
  std::string StagingDir;
  std::string PendingPath;
  std::vector<std::string> UpdatedPaths;
  InstallManager Manager;
};

Result<ApplyResult> Apply(const ctx::Context& ctx, const ApplyOptions& opts);

// The manager message: "This zv binary is managed by <name>; run `<cmd>`
// instead."
std::string ManagedMessage(const InstallManager& m);

}  // namespace zv::binaryupdate
