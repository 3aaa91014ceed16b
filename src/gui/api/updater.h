// UpdaterAPI: the page's update settings and the desktop update. One build
// is both the `zv` command line and the desktop app, so a desktop update
// replaces two files: the `zv` that updates.cli_path names and the running
// zv-gui. The object finds and probes that `zv`, asks the signed release
// check whether a release is available, reads and writes the auto-update
// settings under the config.yaml lock, and applies an update under the kit
// lifecycle lock.
//
// Checks never fail towards the page: every failure is a document with the
// status "unknown" and a reason code. Applying refuses in words (status
// "unknown") and returns errors only for the configuration and the
// installer. The object keeps no state between calls; the kit recovery and
// the dashboard call the same operations without a window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/target.h"

namespace zv::api {

class Logger;

struct UpdateInfoDTO {
  bool Available = false;
  std::string Status;
  std::string Reason;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string Channel;
  std::string ReleaseURL;
  std::string PublishedAt;
  std::string Source = "r2";
  bool AutoUpdate = false;
  bool CanApply = false;
  std::string InstallManager;
  std::string UpgradeCommand;
  bool RollbackHold = false;

  json::Value ToJSON() const;
};

struct AutoUpdateSettingsDTO {
  bool Enabled = false;
  std::string Channel;  // "stable" or "beta"
  std::string RegistryURL;
  bool RollbackHold = false;  // ignored on input

  json::Value ToJSON() const;
  static Result<AutoUpdateSettingsDTO> FromJSON(const json::Value& v);
};

struct UpdateApplyRequestDTO {
  bool IncludeDesktop = false;
  std::string Version;  // "" for the newest
  static Result<UpdateApplyRequestDTO> FromJSON(const json::Value& v);
};

struct UpdateApplyResultDTO {
  std::string Status;
  std::string Version;
  bool Applied = false;
  bool RestartRequired = false;
  std::string Message;
  std::string StagingDir;
  std::string PendingPath;
  std::vector<std::string> UpdatedPaths;
  std::string InstallManager;
  std::string UpgradeCommand;

  json::Value ToJSON() const;
};

// A rollback journal that exists and reads (Held), and whose status is
// "in_progress" (InProgress).
struct RollbackHeldState {
  bool Held = false;
  bool InProgress = false;
};

// What the object decides with; options replace any of these.
struct UpdaterFields {
  Logger* Log = nullptr;  // none: nothing is logged
  std::string ZolvaneHome;
  std::string CurrentVersion;
  // Locates the CLI when updates.cli_path is blank; unset: discovery.
  binaryupdate::ExecutableResolver ExecutablePath;
  binaryupdate::InstallManagerDetector ManagerDetector;  // DetectInstallManager
  std::function<binaryupdate::CheckResult(const ctx::Context&, const binaryupdate::CheckOptions&)>
      Check;  // binaryupdate::Check
  std::function<Result<binaryupdate::ApplyResult>(const ctx::Context&,
                                                  const binaryupdate::ApplyOptions&)>
      Apply;  // binaryupdate::Apply
  // The running desktop executable; unset: the running program when it is
  // zv-gui, else none.
  std::function<std::string()> DesktopExecutable;
  // The time limit of the `zv --version` probe.
  std::chrono::milliseconds ProbeLimit{2000};
};

using UpdaterOption = std::function<void(UpdaterFields&)>;

class UpdaterAPI {
 public:
  UpdaterAPI(Logger* log, std::string home, std::string version,
             std::vector<UpdaterOption> options = {});

  UpdateInfoDTO CheckForUpdate() const;
  Result<AutoUpdateSettingsDTO> GetAutoUpdateSettings() const;
  Result<AutoUpdateSettingsDTO> SetAutoUpdateSettings(const AutoUpdateSettingsDTO& in) const;
  Result<UpdateApplyResultDTO> ApplyUpdate(const UpdateApplyRequestDTO& req) const;

  // The in-process operations the kit recovery uses: the check without the
  // rollback members, the apply with its recovery flag, the rollback hold.
  UpdateInfoDTO CheckWithoutHold() const;
  Result<UpdateApplyResultDTO> ApplyDesktopUpdate(bool include_desktop, const std::string& version,
                                                  bool from_recovery) const;
  RollbackHeldState RollbackHeld() const;

  const UpdaterFields& Fields() const { return f_; }

 private:
  UpdaterFields f_;
};

std::shared_ptr<UpdaterAPI> NewUpdaterAPI(Logger* log, std::string home, std::string version,
                                          std::vector<UpdaterOption> options = {});

// CheckForUpdate, GetAutoUpdateSettings, SetAutoUpdateSettings, ApplyUpdate
// and the release catalog methods.
std::shared_ptr<BoundObject> BindUpdaterAPI(std::shared_ptr<UpdaterAPI> api);

// ---- the CLI to update ---------------------------------------------------------

// Discovery of `zv`: the search path, then <user home>/.local/bin/zv (and
// on macOS /opt/homebrew/bin/zv, /usr/local/bin/zv); each candidate
// resolved by the update-target rules and, with a verifier, checked.
struct CLIDiscovery {
  std::function<Result<std::string>(const std::string&)> LookPath;
  std::string UserHome;
  std::string OS;
  std::string Expected;
  std::function<Error(const std::string& path, const std::string& expected)> Verify;  // may be empty
};
Result<std::string> DiscoverCLIExecutable(const CLIDiscovery& d);

// The installed CLI's version for a desktop app of version expected: ""
// without a probe for a development build; the reported version when it
// equals expected (one leading "v" ignored) or, with accept_other_valid,
// when both are valid versions; otherwise an error naming what it said.
Result<std::string> DesktopCLIVersion(const std::string& path, const std::string& expected,
                                      bool accept_other_valid,
                                      std::chrono::milliseconds limit = std::chrono::seconds(2));

// A version found in the output (v?N.N.N with an optional pre-release),
// else the output's printable characters (at most 128 bytes, trimmed),
// else "unrecognized output".
std::string SanitizeVersionOutputForError(std::string_view output);

// The channel to store: blank is "stable", stable or beta in any case and
// with blanks their lower-case form; anything else ("dev" included) is
// refused.
Result<std::string> PersistHostCLIChannel(std::string_view value);

}  // namespace zv::api
