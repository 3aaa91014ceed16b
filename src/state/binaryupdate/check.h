// Whether there is an update for this zv and whether it may be installed
// here, without changing anything; and the probe of an installed CLI's
// version (`zv --version`).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/document.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

// "binaryupdate: macOS desktop cohort pointer unavailable".
const Error& ErrDesktopCohortUnavailable();
// "binaryupdate: --version output names no zv version".
const Error& ErrNoCLIVersionInOutput();

struct CheckOptions {
  std::string CurrentVersion;
  std::string Channel;  // normalised; "" is "beta"
  std::string Version;  // a pin, or ""
  std::string BaseURL;
  std::vector<std::string> RequiredKinds;  // "" means {"cli"}
  std::string ExecutablePath;
  std::string DesktopExecutable;
  std::string InstalledCLIVersion;
  InstallManagerDetector ManagerDetector;
};

struct CheckResult {
  bool Available = false;
  // "current", "update-available", "managed-install" or "unknown".
  std::string Status;
  // "", "install_manager_unverified", "invalid_current_version",
  // "release_check_unavailable", "release_signature_invalid" (the release
  // documents did not verify: never a network failure),
  // "desktop_build_unavailable", "missing_required_artifact".
  std::string Reason;
  // The failure behind an "unknown" status, for a caller that shows it.
  std::string Detail;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string Channel;
  TimePoint PublishedAt;
  std::vector<Artifact> Artifacts;
  std::vector<std::string> MissingKinds;
  bool CanApply = false;
  InstallManager Manager;
};

// Never fails: every failure becomes a status and a reason.
CheckResult Check(const ctx::Context& ctx, const CheckOptions& opts);

// The first artifact of each kind for this platform; the kinds without one
// go to missing.
std::vector<Artifact> SelectArtifacts(const Manifest& m, const std::vector<std::string>& kinds,
                                      std::vector<std::string>* missing);

// Release acceptance: newer than the current version and not older than a
// valid installed CLI version.
// Formerly desktopCohortAcceptable.
bool DesktopCohortAcceptable(std::string_view release, std::string_view current,
                             std::string_view installed_cli);
// Formerly cohortOlderThanCLI.
bool CohortOlderThanCLI(std::string_view release, std::string_view installed_cli);
// Whether the macOS desktop cohort pointer replaces the channel pointer.
// Formerly usesDesktopCohortPointer.
bool UsesDesktopCohortPointer(std::string_view channel, std::string_view pinned,
                              std::string_view root, const std::vector<std::string>& kinds,
                              std::string_view os);
// Formerly desktopBuildUnavailableError.
Error DesktopBuildUnavailableError(std::string_view release);

// Runs `<path> --version` and reads the version it prints. The output comes
// back with every failure, so that a caller can show it.
struct CLIVersionProbe {
  std::string version;
  std::string output;
  Error error;
  // The time limit or the context ended the run.
  bool timed_out = false;  // NOLINT(readability-identifier-naming)
};
CLIVersionProbe ReadCLIVersion(const ctx::Context& ctx, const std::string& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));
// The version named by the first line of the form "zv <v>" or
// "zv version <v>"; found is false when no line names one.
bool ParseCLIVersionOutput(std::string_view output, std::string* version);

}  // namespace zv::binaryupdate
