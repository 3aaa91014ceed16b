// `zv update --ssot`: the opt-in upgrade that adopts the skills legacy kit
// installs placed in the runtimes' skills roots into the skill store, behind
// a pre-upgrade checkpoint, and commits the store mode for the scopes it
// covered.
//
// Planning reads only and turns every finding into an issue (a blocker
// refuses, a notice informs). The apply plans again under the kit lifecycle
// lock, takes (or reuses) the checkpoint, migrates scope by scope while a
// pending-upgrade record tracks how far it got, verifies, writes the
// receipt under state/upgrades/, commits the mode, clears the record and
// releases a rollback hold. An interrupted apply is finished by the next
// `zv update --ssot --yes`, reusing its checkpoint.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/skillstore/migrate.h"
#include "install/skillstore/mode.h"
#include "commands/updatecmd/updatecmd.h"

namespace zv::updatecmd {

struct SsotIssue {
  std::string Code, Scope, Message, Impact, Resolution, RetryCommand, RollbackCommand;
  json::Value ToJSON() const;
};

struct SsotKitRecord {
  std::string Runtime, Kit, Version, DeliveryMode, EmittedByCLI;
  bool StoreSupported = false;
  std::vector<std::string> emittedBy;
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
  std::vector<skillstore::ModeScope> committed;  // as read; not written
  json::Value ToJSON() const;
};

struct SsotPlan {
  std::string home;
  SsotResult result;  // NOLINT(readability-identifier-naming)
  bool rollbackHeld = false;
  std::string rollbackCheckpoint;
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
std::string SsotFromVersion(const std::vector<SsotScope>& scopes);
std::string SsotMajor(const std::string& version);

// The apply; the record is returned also with most errors.
Error ApplySSOTUpgrade(const ctx::Context& ctx, SsotPlan plan, SsotRunOptions opts,
                       SsotResult* out);
// "another Zolvane run already finished the interrupted SSOT upgrade"
const Error& ErrSSOTAlreadyFinished();
Error SsotApplyError(const Error& cause, const SsotIssue& issue);
Error SsotBlockedError(const SsotResult& r);

// The --ssot branch of the command (the slot of Modes).
Error RunSSOTCommand(cmdtree::Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                     const SsotOptions& o);
// The text of a record; plain text marks lines with "[OK]", "[X]", "[!]"
// and "[i]", pretty text with the theme's markers of those kinds.
std::string PlainMarker(std::string_view kind);
std::string RenderSSOT(const SsotResult& r,
                       const std::function<std::string(std::string_view)>& marker = PlainMarker);

// ---- the other update runs -------------------------------------------------------

// What finishing an interrupted upgrade adds to an update's output.
struct SsotResumeReport {
  bool Resumed = false;
  std::string CheckpointID;
  std::string ReceiptPath;
  SsotSummary Summary;
  bool Held = false;
  json::Value ToJSON() const;
};

// The run's process-wide store mode from the committed mode document (the
// restore function puts the previous one back) and the notice to print.
std::pair<std::function<void()>, std::string> ApplySSOTPreference(bool global,
                                                                  const std::string& project_dir);
std::string RollbackHoldNotice();
bool PendingSSOTUpgrade();
Error ResumeSSOTUpgrade(const ctx::Context& ctx, const std::string& cli_version,
                        std::function<void(const std::string&)> progress,
                        std::optional<SsotResumeReport>* report, std::string* notice);

// Carries the resume's report into the update's result and error envelope.
class SsotResumeRenderer : public render::Renderer {
 public:
  SsotResumeRenderer(render::Renderer& inner, io::Writer* err, SsotResumeReport report)
      : inner_(inner), err_(err), report_(std::move(report)) {}
  void Error(const zv::Error& err) override;
  render::Mode Mode() const override { return inner_.Mode(); }
  zv::Error Render(const render::ViewModel& vm) override;

 private:
  render::Renderer& inner_;
  io::Writer* err_;
  std::optional<SsotResumeReport> report_;
};

// The skill-store part of an update run that is not --ssot: the hint of a
// waiting upgrade, or with --yes its finishing; the renderer to use when
// it left a report.
struct SsotPrelude {
  std::unique_ptr<render::Renderer> renderer;
};
Error PrepareSSOTForUpdate(cmdtree::Command& c, render::Renderer& r,
                           const flags::UniversalFlags& uf, bool dry_run,
                           const std::string& cli_version, SsotPrelude* out);

}  // namespace zv::updatecmd
