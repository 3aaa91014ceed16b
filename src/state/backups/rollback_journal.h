// The rollback to the v2 state and what the rest of the system reads of it.
//
// The journal (backups/rollback/journal.json under the product home) drives
// the resumable rollback: each of its seven steps is written the moment it
// finishes, so a run that stops half-way goes on at the first unfinished
// step. Its mere presence, whatever its status, is the rollback hold: the
// skill store ignores the committed mode, updates stay off major version 3
// and later, and only ClearRollbackHold (called by whatever lifts the hold
// after putting the pin back) removes it. A rollback may also pin binary
// updates to the signed manifest of the v2 release the checkpoint records;
// UnpinnedRegistryURL gives every updater the release root without the pin.
//
// Readers take no lock; the one writer, RunRollback, runs under the kit
// lifecycle lock and the auto-update run lock its command holds, and every
// write is a temporary file renamed over the journal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_restore.h"

namespace zv::backups {

struct RollbackUpdatePin {
  std::string Version;
  std::string RegistryURL;          // the pinned manifest URL
  std::string PreviousRegistryURL;  // the value before, "" for the default
};

struct RollbackStepState {
  std::string Name;
  std::string Status;  // "pending", "done" or "skipped"
  std::string Detail;
  Time FinishAt{};  // zero while pending
};

struct RollbackVerifyResult {
  bool OK = false;
  std::string Summary;
  std::vector<std::string> Issues;
};

struct RollbackJournal {
  int Version = 1;
  std::string CheckpointID;
  std::string PreRollbackID;
  std::string FromVersion;
  std::string TargetCLIVersion;
  std::string Status;  // "in_progress" while a rollback runs, then "done"
  Time StartedAt{};
  Time FinishedAt{};
  std::vector<RollbackStepState> Steps;
  std::optional<CheckpointRestoreResult> Restore;
  std::optional<RollbackVerifyResult> Verify;
  std::string InstallCommand;
  std::vector<std::string> ManualInstallSteps;
  bool RestartRequired = false;
  std::string PendingPath;
  std::optional<CheckpointRestoreResult> KitsReverted;
  std::optional<RollbackUpdatePin> UpdatePin;

  // The step of that name, or nullptr.
  RollbackStepState* Step(std::string_view name);
  // Records a step's outcome (appending the step when missing) with the
  // current time and writes the journal. Formerly `finish`.
  Error FinishStep(std::string_view name, std::string_view status, std::string_view detail);
};

// The seven steps of a rollback, in their order.
inline constexpr std::string_view kRollbackSteps[] = {
    "freeze-updater", "pre-rollback-checkpoint", "revert-kits", "restore",
    "refreeze-updater", "install-v2", "verify"};

// <home>/backups/rollback/journal.json
std::string RollbackJournalPath(const std::string& home);
// The journal's path under the process's product home. Formerly
// `rollbackJournalPath`.
Result<std::string> RollbackJournalPath();

// The journal document: members in order, two-space indent, one final
// newline; every time member written (the zero time 0001-01-01T00:00:00Z
// when unset).
std::string EncodeRollbackJournal(const RollbackJournal& j);
Result<RollbackJournal> DecodeRollbackJournal(std::string_view bytes);
// The atomic write: backups/rollback (0700), journal.json.tmp (0600), then
// a rename over journal.json.
Error WriteRollbackJournal(const RollbackJournal& j);

// The journal under the process's home; none without error when the file
// does not exist. A read error is returned unchanged, a parse error as
// "backups: rollback journal: %w".
Result<std::optional<RollbackJournal>> ReadRollbackJournal();

// Whether the hold is in force, with the journal; false on an error.
std::pair<bool, std::optional<RollbackJournal>> RollbackHold();

// Ends the hold by removing the journal; refused while a rollback is still
// in progress ("rollback.in_progress_other").
Error ClearRollbackHold();

// The root of a pinned 2.x manifest URL (".../binaries/2.x/binary-update.
// json"): empty for the built-in default root, and whether it matched.
std::pair<std::string, bool> RollbackPinRoot(std::string_view url);

// The release root an update should use in place of the given one: the
// pin's previous address when the journal's pin is exactly this address,
// else the root of a pinned v2 manifest URL, else the address unchanged.
std::string UnpinnedRegistryURL(std::string_view url);

// The release root for binary update URLs: the argument, else
// ZOLVANE_BINARY_UPDATE_URL, else the built-in root; without trailing "/".
std::string BinaryUpdateRoot(std::string_view root);

// The CheckpointRestoreResult of its JSON form (the journal's copy).
CheckpointRestoreResult RestoreResultFromJSON(const json::Value& v);

// ---- The rollback ------------------------------------------------------------------

struct RollbackReport {
  bool DryRun = false;
  bool Resumed = false;
  json::Value Checkpoint;                  // the checkpoint's receipt
  std::optional<json::Value> Verification;  // a plan's verification
  std::vector<std::string> Plan;
  std::string TargetCLIVersion;
  std::string InstallCommand;
  std::optional<CheckpointRestoreResult> Restore;
  std::optional<RollbackJournal> Journal;
  std::vector<std::string> NextSteps;
  std::vector<std::string> Warnings;

  json::Value ToJSON() const;
  // Appends a warning not already there.
  void Warn(const std::string& w);
};

struct RollbackInstall {
  std::string Detail;
  bool RestartRequired = false;
  std::string PendingPath;
};

struct RollbackDoctor {
  bool OK = false;
  std::string Summary;
  std::vector<std::string> Issues;
};

struct RollbackOptions {
  std::string CheckpointID;  // empty: the journal's in-progress one, else the newest fit
  bool DryRun = false;
  bool SkipSecrets = false;
  std::vector<std::string> AllowRoots;
  bool InstallV2 = false;
  bool Confirmed = false;
  bool ConfirmedDiskSpace = false;
  std::string FromVersion;  // the running CLI, without a leading "v"
  std::function<Error(const ctx::Context&)> FreezeUpdates;
  std::function<Result<std::optional<RollbackUpdatePin>>(const ctx::Context&,
                                                         const CheckpointRestoration&)>
      PinUpdates;
  std::function<Result<RollbackInstall>(const ctx::Context&, const CheckpointRestoration&)>
      InstallPinned;
  std::function<Result<RollbackDoctor>(const ctx::Context&)> RunDoctor;
};

// The plan (DryRun) or the resumable run of a rollback to the v2 state. On
// an error the report holds what was filled so far.
Error RunRollback(const ctx::Context& ctx, const RollbackOptions& opts, RollbackReport* report);

// The pieces of the run, for their tests.
std::vector<std::string> RollbackPlan(const CheckpointManifest& m, bool install_v2);
// Formerly `manualInstallSteps`.
std::vector<std::string> ManualInstallStepsFor(const CheckpointManifest& m);
std::vector<std::string> RollbackNextSteps(const RollbackJournal& j);
std::string ReturnToV3Command(const RollbackJournal& j);
// Removes state/ssot-upgrade.pending.json under the home; its full path
// when one was removed, else "".
Result<std::string> RemoveSSOTPendingUpgrade();

}  // namespace zv::backups
