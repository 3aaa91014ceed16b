// The skill-store upgrade of an update: the opt-in adoption of the skills
// legacy kit installs placed in the runtimes' skills roots into the skill
// store, behind a pre-upgrade checkpoint, committing the store mode for the
// scopes it covered.
//
// Planning reads only and turns every finding into an issue (a blocker
// refuses, a notice informs). The apply plans again under the kit lifecycle
// lock, takes (or reuses) the checkpoint, migrates scope by scope while a
// pending-upgrade record tracks how far it got, verifies, writes the
// receipt under state/upgrades/, commits the mode, clears the record and
// releases a rollback hold. An interrupted apply is finished by the next
// `zv update --ssot --yes`, reusing its checkpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/skillstore/migrate.h"
#include "install/skillstore/mode.h"

namespace zv::kitupdate {

struct SsotIssue {
  std::string Code, Scope, Message, Impact, Resolution, RetryCommand, RollbackCommand;
  json::Value ToJSON() const;
};

struct SsotKitRecord {
  std::string Runtime, Kit, Version, DeliveryMode, EmittedByCLI;
  bool StoreSupported = false;
  std::vector<std::string> emittedBy;  // NOLINT(readability-identifier-naming)
};

struct SsotScope {
  std::string Scope;  // "global" or "project"
  std::string ProjectDir;
  std::string Status = "planned";  // "planned", "skipped", "unchanged", "migrated"
  std::string Reason;
  bool Committed = false;
  std::vector<SsotKitRecord> Kits;
  std::optional<skillstore::SkillMigrationReport> Migration;
  std::string Label() const { return Scope == "global" ? "global" : "project " + ProjectDir; }
  // Formerly `modeScope`.
  skillstore::ModeScope ToModeScope() const;
};

struct SsotCheckpoint {
  std::string ID, Scope, ArchiveSHA256;
  bool Reused = false;
  std::string VerifyCommand, RollbackCommand;
};

struct SsotSummary {
  int64_t Changed = 0, Unchanged = 0, Skipped = 0;
};

struct SsotResult {
  std::string Schema = "zolvane.ssot-upgrade/v1";
  std::string Mode = "dry_run";
  bool Resumed = false;
  bool Ready = false;
  std::string ZolvaneHome;
  std::string FromVersion;
  std::string TargetVersion;
  std::vector<std::string> CommittedMode;
  std::vector<SsotScope> Scopes;
  std::vector<SsotIssue> Blockers;
  std::vector<SsotIssue> Notices;
  std::optional<SsotCheckpoint> Checkpoint;
  bool NoPriorState = false;
  SsotSummary Summary;
  std::string ReceiptPath;
  std::string Network = "none";
  std::chrono::system_clock::time_point StartedAt{};
  std::vector<std::string> NextSteps;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::vector<skillstore::ModeScope> committed;  // as read; not written
  json::Value ToJSON() const;
};

struct SsotPlan {
  std::string home;  // NOLINT(readability-identifier-naming)
  SsotResult result;  // NOLINT(readability-identifier-naming)
  bool rollbackHeld = false;  // NOLINT(readability-identifier-naming)
  std::string rollbackCheckpoint;  // NOLINT(readability-identifier-naming)
};

// What planning and applying receive.
struct SsotRunOptions {
  std::string ProjectDir;
  bool Global = false;
  bool AllProjects = false;
  bool DryRun = false;
  bool BackupSessions = false;
  std::string CLIVersion;
  std::optional<skillstore::PendingUpgrade> Pending;
  bool Resume = false;
  Error PendingErr;
  std::vector<std::string> Outside;
  std::function<void(const std::string&)> Progress;
  // Ends the binary update's rollback hold once the upgrade committed;
  // unset leaves the hold as it is.
  std::function<Error(const std::string& home, const std::string& checkpoint)>
      ReleaseRollbackHold;
};

Result<SsotPlan> PlanSSOTUpgrade(const ctx::Context& ctx, const SsotRunOptions& opts);
Result<std::vector<std::string>> SsotScopesOutsidePending(const ctx::Context& ctx,
                                                          const std::string& home,
                                                          const SsotRunOptions& opts);
SsotIssue SsotMigrationIssue(const Error& err, const SsotScope& scope);
std::string SsotScopeProjectDir(const SsotScope& scope);
// The native skills root of each store runtime in a scope, as its adapter
// places it: the roots every migration of the upgrade reads.
std::function<Result<std::string>(const std::string&)> AdapterSkillsRoot(bool global,
                                                                        std::string project);
// The migration of one scope: its home, project folder and adapter skills
// roots; the plan and the check after the commit run it as a dry run.
skillstore::MigrateOptions SsotMigrateOptions(const std::string& home, const SsotScope& scope,
                                              bool dry_run);
std::string SsotFromVersion(const std::vector<SsotScope>& scopes);
std::string SsotMajor(const std::string& version);

// The apply; the record is returned also with most errors.
Error ApplySSOTUpgrade(const ctx::Context& ctx, SsotPlan plan, SsotRunOptions opts,
                       SsotResult* out);
// "another Zolvane run already finished the interrupted SSOT upgrade"
const Error& ErrSSOTAlreadyFinished();
Error SsotApplyError(const Error& cause, const SsotIssue& issue);
Error SsotBlockedError(const SsotResult& r);

}  // namespace zv::kitupdate
