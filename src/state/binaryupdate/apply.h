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

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

// Starts the hand-off helper of a staged update (home, the executable to
// copy, the staging process id, the transaction id, the state digest) and
// returns the helper's path.
using windowsHandoffLauncher = std::function<Result<std::string>(
    const std::string& home, const std::string& source, int64_t staging_pid,
    const std::string& transaction_id, const std::string& state_digest)>;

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
  // Internal: stage the hand-off (candidates, pending state, helper) instead
  // of replacing in place. The Windows build always does; elsewhere only
  // the tests of the hand-off ask for it.
  bool StagedHandoff = false;
  // Replaces the helper launch of a staged update when set.
  windowsHandoffLauncher HandoffLauncher;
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
