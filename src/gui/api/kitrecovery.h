// KitRecoveryAPI: what happens when a registry kit action (an install, the
// onboarding install, a reviewed update plan) needs a newer zv than the
// running one. It checks the action first (the preflight), stages a newer
// signed release with a few retries on network failures, saves the action
// in the recovery intent file, quits the window when that is safe, and in
// the new version claims the saved action once and runs it.
//
// Only the quit function and the one-start-at-a-time flag live in memory;
// everything that must survive the restart is in the intent file, and the
// claim takes the kit lifecycle lock so at most one process starts a saved
// action, and each at most once. The window can only quit itself into the
// staged release where a quit hands over to it (Windows); elsewhere the
// status asks the user to restart ("manual_restart_required").
//
// The registry, the updater, the activation and the clock are slots of
// KitRecoveryDeps so tests stand in for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/remote_registry/materialize.h"
#include "gui/api/dispatch.h"
#include "gui/api/kits.h"
#include "gui/api/kitupdate.h"
#include "gui/api/recoveryintent.h"
#include "gui/api/updater.h"
#include "secrets/auth/session.h"

namespace zv::api {

class Logger;

struct KitRecoveryRequestDTO {
  std::string Kind;
  std::vector<RemoteKitActivationDTO> Requests;
  std::optional<KitUpdatePlanRequestDTO> UpdatePlan;
};
Result<KitRecoveryRequestDTO> RecoveryRequestFromJSON(const json::Value& v);

struct KitRecoveryStatusDTO {
  std::string State = "none";
  std::string Kind;
  std::vector<std::string> KitIDs;
  std::string CurrentVersion, RequiredVersion, TargetVersion, AppChannel, KitChannel;
  bool AutoRestart = false, UnattendedRestart = false;
  std::string DeferReason, InstallManager, UpgradeCommand, ResumeAction;
  std::optional<KitUpdatePlanRequestDTO> UpdatePlan;
  std::vector<InitResultDTO> Results;
  std::string Message;
};
json::Value RecoveryStatusToJSON(const KitRecoveryStatusDTO& s);

// The release check and the staging, as the desktop updater reports them.
struct RecoveryUpdateCheck {
  bool Available = false, CanApply = false;
  std::string Status;  // "current", "update-available", "managed-install", "unknown"
  std::string Reason, LatestVersion, Channel, InstallManager, UpgradeCommand;
};
struct RecoveryStageResult {
  bool Applied = false, RestartRequired = false;
  std::string Message, InstallManager, UpgradeCommand;
};

struct KitRecoveryDeps {
  Logger* Log = nullptr;  // none: nothing is logged
  std::string GOOS;       // "": the running system
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<Result<std::string>(const remote_registry::MaterializeParams&,
                                    const auth::Session&)>
      RequiredVersion;
  std::function<Result<auth::Session>()> LoadSession;
  // Unset: activations are unavailable.
  std::function<Result<InitResultDTO>(const RemoteKitActivationDTO&)> Activate;
  // (busy, known) of the kit lifecycle lock.
  std::function<std::pair<bool, bool>()> LifecycleBusy;
  // Unset: the updater is unavailable.
  std::function<Result<RecoveryUpdateCheck>()> CheckUpdate;
  std::function<Result<RecoveryStageResult>(const std::string& version)> ApplyUpdate;
  // The status of a rollback that holds updates off, when one does.
  std::function<std::optional<std::string>()> RollbackHold;
  // Runs the quit after a restart was granted; unset: a detached thread
  // that waits 300 ms first, so the page gets its answer.
  std::function<void(std::function<void()>)> ScheduleQuit;
};

// The deps of the desktop: the registry lookup, the window's sign-in, the
// lifecycle lock probe, the desktop updater's check, staging and rollback
// hold (none without an updater), and the kits object's remote activation.
KitRecoveryDeps DefaultKitRecoveryDeps(std::shared_ptr<KitsAPI> kits, std::string home,
                                       std::shared_ptr<UpdaterAPI> updater);

class KitRecoveryAPI {
 public:
  KitRecoveryAPI(std::string home, std::string version, KitRecoveryDeps deps);

  void SetQuit(std::function<void()> quit);

  Result<bool> GetKitRecoveryEnabled() const;
  Result<bool> SetKitRecoveryEnabled(bool on) const;
  KitRecoveryStatusDTO PreflightKitAction(const KitRecoveryRequestDTO& req) const;
  Result<KitRecoveryStatusDTO> StartKitRecovery(const KitRecoveryRequestDTO& req);
  KitRecoveryStatusDTO GetKitRecoveryStatus() const;
  KitRecoveryStatusDTO RestartWhenSafe(bool no_unsaved_changes, bool no_active_tasks);
  Result<KitRecoveryStatusDTO> ResumePendingKitAction();
  Result<KitRecoveryStatusDTO> DismissKitRecovery();

 private:
  Result<bool> Enabled() const;
  KitRecoveryStatusDTO StatusFromIntent(const KitRecoveryIntent& in) const;
  bool Expired(const KitRecoveryIntent& in) const;
  Result<bool> ClaimResume(const std::string& id);
  KitRecoveryStatusDTO Finish(KitRecoveryIntent in, const Error& err,
                              std::vector<InitResultDTO> results);
  Result<RecoveryStageResult> ApplyWithRetry(const std::string& version);
  void LogTransition(const std::string& event, const std::string& detail,
                     const KitRecoveryStatusDTO& s) const;
  void Warn(const std::string& msg) const;
  KitRecoveryStatusDTO None() const;

  const std::string home_, version_;
  KitRecoveryDeps deps_;
  mutable std::mutex mu_;
  std::function<void()> quit_;
  bool staging_ = false;
};

// Redacts the user's home folder as "~" and cuts to 300 bytes.
std::string RedactRecoveryDetail(const std::string& detail);

std::shared_ptr<BoundObject> BindKitRecoveryAPI(std::shared_ptr<KitRecoveryAPI> api);

}  // namespace zv::api
