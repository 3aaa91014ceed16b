// The project scope of `zv update`: the refresh of the tracked kits/ tree
// (classification against the ownership manifest, destination checks, the
// pre-update snapshot, atomic writes, the stale-file prune, and putting
// everything back when a write or removal fails), the refresh of the
// project's runtime installs one pass per kit and runtime, the interactive
// confirmation, the failure report, the reviewable plan service of the
// desktop window and the dashboard, and the run that ties them together.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "cli/tui/tui.h"
#include "commands/updatecmd/update.h"
#include "commands/updatecmd/updatecmd.h"
#include "core/projects/ownership.h"

namespace zv::updatecmd {

// ---- project file refresh -------------------------------------------------------------

// "new", "clean", "missing" or "modified".
using FileClass = std::string;

struct ProjectFileRefreshOptions {
  std::string ProjectDir;
  IncomingTree Incoming;
  bool Force = false;
  bool NoBackup = false;
  bool Backup = false;
  bool DryRun = false;
  bool ShowDiff = false;
  std::string CreatedBy;
};

struct PlannedUpdate {
  std::string relPath;
  std::string body;
  FileClass cls;
  std::string sha256;  // of body
};

struct PlannedPrune {
  std::string relPath;
  FileClass cls;
};

struct UpdateClassification {
  std::set<std::string> tracked;
  std::map<std::string, std::string> status;  // rel path -> ok / modified / missing
  // rel path -> SHA-256 of the tracked file as the classification read it
  // (regular files only)
  std::map<std::string, std::string> digest;
};

Result<kitupdate::UpdateResult> RunUpdate(const ctx::Context& ctx,
                                          const ProjectFileRefreshOptions& o);

Result<std::string> NormalizeUpdateRelPath(const std::string& rel);
Result<UpdateClassification> BuildUpdateClassification(const ctx::Context& ctx,
                                                       const projects::Tracker& tracker);
Result<FileClass> ClassifyIncomingSnapshot(const std::string& rel, const UpdateClassification& c);
// "missing", "regular" or "non_regular", never following a link.
Result<std::string> UpdateTargetState(const std::string& project_dir, const std::string& rel);
bool UpdateTargetRegularBodyMatches(const std::string& project_dir, const std::string& rel,
                                    std::string_view body);
Error ValidateUpdateTargets(const std::string& project_dir, const std::vector<PlannedUpdate>& w);
Error ValidateUpdateParentPath(const std::string& project_dir, const std::string& rel);
Error PrepareUpdateParent(const std::string& project_dir, const std::string& abs_dir);
Result<std::string> PrepareUpdateTarget(const std::string& project_dir, const std::string& rel);
Error WriteUpdateFile(const std::string& project_dir, const std::string& rel,
                      std::string_view data, uint32_t mode);
Error RejectExistingNonRegularPath(const std::string& abs);
Error RejectDestructiveNoBackup(bool no_backup, const std::vector<PlannedUpdate>& writes,
                                const std::vector<PlannedPrune>& prunes);
// One hunk over both texts whole; control characters other than tab and
// line feed are shown escaped, so a diff cannot drive the terminal.
std::string BuildUnifiedDiff(const std::string& rel, std::string_view old_text,
                             std::string_view new_text);
// The text a terminal may show: C0 and C1 controls but tab and line feed,
// and DEL, written as \xNN.
std::string TerminalSafe(std::string_view text);
bool HasNul(std::string_view s);

// The bytes and mode of a file before the run touched it; absent when
// nothing regular was there.
struct preImage {
  std::string relPath;
  bool present = false;
  std::string body;
  uint32_t mode = 0;
};
// Without bodies only whether each path holds a regular file is taken (a
// snapshot holds the bytes); such images are not for restorePreImages but
// where present is false.
Result<std::vector<preImage>> CapturePreImages(const std::string& project_dir,
                                               const std::vector<std::string>& rels, bool bodies);
// Puts every captured path back: the old bytes and mode, or nothing where
// nothing was. Links and folders found at a path are left alone.
Error RestorePreImages(const std::string& project_dir, const std::vector<preImage>& images);

// ---- snapshots and the stale-file prune --------------------------------------------------

enum class SnapshotMode { none, changedFiles, wholeRoot };  // NOLINT(readability-identifier-naming)

struct SnapshotOutcome {
  std::string SnapshotID;
  std::string SnapshotRoot;
  std::optional<bool> SnapshotRestoreInScope;
  std::string SnapshotDataDir;
  std::string SnapshotRestoreCommand;
};

std::string UpdateSnapshotRoot(const std::string& project_dir, const std::vector<std::string>& rels);
// digests: the SHA-256 the files are known to hold, by clean rel path (a
// classification's); the snapshot of a file that no longer holds it fails.
Result<SnapshotOutcome> SnapshotBeforeProjectUpdate(
    const ctx::Context& ctx, const std::string& project_dir, const std::vector<std::string>& rels,
    SnapshotMode mode, const std::map<std::string, std::string>& digests);
Result<SnapshotOutcome> SnapshotUpdateFiles(const ctx::Context& ctx, const std::string& project_dir,
                                            const std::string& root,
                                            const std::vector<std::string>& rels,
                                            const std::map<std::string, std::string>& digests);
Result<bool> PlansOverwriteUserContent(const std::string& project_dir,
                                       const std::vector<PlannedUpdate>& writes);

struct PrunePlan {
  std::vector<PlannedPrune> prunes;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> stale;  // stale files that stay
};
Result<PrunePlan> PlanUpdatePrunes(const projects::Tracker& tracker, const IncomingTree& incoming,
                                   const UpdateClassification& c, bool force);
struct PruneOutcome {
  std::vector<std::string> pruned;
  std::vector<std::string> kept;
};
// Removes the files; the manifest is left to the caller, which drops the
// pruned paths in its one write.
Result<PruneOutcome> RemoveUpdatePrunes(const ctx::Context& ctx, const std::string& project_dir,
                                        const std::vector<PlannedPrune>& prunes);
std::optional<std::string> IncomingKitID(const std::string& rel);
std::optional<std::string> KitRootOf(const std::string& project_dir, const std::string& rel);
void RemoveEmptyKitParents(const std::string& project_dir, const std::string& rel);

// ---- project runtime refresh -------------------------------------------------------------

struct ProjectRuntimeSelection {
  std::set<std::string> set;
  std::vector<std::string> ordered;
  bool Any() const { return !ordered.empty(); }
  bool Has(const std::string& id) const { return set.empty() || set.count(id) > 0; }
};

struct ProjectRuntimePass {
  std::string Kit;
  std::string Runtime;
};

struct ProjectRuntimePlan {
  std::vector<ProjectRuntimePass> passes;  // NOLINT(readability-identifier-naming)
  std::vector<kitupdate::GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> installed;
  std::vector<std::string> selectedInstalled;
};

struct ProjectRuntimeParams {
  std::string projectDir;
  std::string kitsDir;
  bool remote = false;
  std::string registryURL;
  std::string requestedChannel;
  bool channelExplicit = false;
  std::string version;
  std::string cliVersion;
  bool noBackup = false;
  std::map<std::string, std::string> incomingVersions;
  std::string incomingChannel;

  kitchannel::KitChannelChoice ResolveChannel(const std::string& kit,
                                              const std::string& runtime) const;
  // The version and whether it is the project's incoming one.
  std::pair<std::string, bool> PassVersion(const std::string& kit, const std::string& channel) const;
};

bool IsBackgroundUpdateChild();
Result<ProjectRuntimeSelection> ParseProjectRuntimeSelection(const std::string& spec);
std::string TreeRuntime(const ProjectRuntimeSelection& sel, const std::vector<std::string>& installed);
std::vector<std::string> ProjectRuntimeCandidateKits(const std::string& project_dir,
                                                     const std::vector<std::string>& explicit_kits,
                                                     const std::vector<std::string>& inferred);
ProjectRuntimePlan PlanProjectRuntimeRefresh(const std::string& project_dir,
                                             const std::vector<std::string>& kits,
                                             const ProjectRuntimeSelection& sel, bool remote);
std::vector<kitupdate::GlobalKitUpdateResult> PreviewRows(const ProjectRuntimePlan& plan,
                                                          const ProjectRuntimeParams& p);
std::vector<kitupdate::GlobalKitUpdateResult> BackgroundRows(const ProjectRuntimePlan& plan,
                                                             const ProjectRuntimeParams& p);
struct LifecycleSplit {
  std::string required;
  std::vector<kitupdate::GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  ProjectRuntimePlan plan;  // NOLINT(readability-identifier-naming)
};
LifecycleSplit SplitLifecycle(const ctx::Context& ctx, const ProjectRuntimePlan& plan,
                              const ProjectRuntimeParams& p);
std::string MaxCLIVersion(const std::string& current, const std::string& candidate);
AppliedRows ApplyProjectRuntimeRefresh(const ctx::Context& ctx, io::Writer* progress,
                                       const ProjectRuntimePlan& plan,
                                       const ProjectRuntimeParams& p);
std::string ProjectRuntimeFailureMessage(const std::vector<kitupdate::GlobalKitUpdateResult>& rows);
std::function<std::string(const std::string&)> ProjectKitBaseline(
    const std::vector<std::string>& runtimes, const std::string& project_dir,
    const std::string& channel);
std::string PassLabel(const ProjectRuntimePass& p);

// ---- interactive confirmation ---------------------------------------------------------

struct TuiFilePlan {
  std::string relPath;
  FileClass cls;
};

class TuiModel : public tui::Model, public tui::Canceller {
 public:
  std::vector<TuiFilePlan> plans;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> runtimes;
  bool confirmed = false;
  bool aborted = false;

  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // A declined screen is an answer, not a failure of the program.
  bool Cancelled() const override { return false; }
};

bool IsTTY();
void WithInteractiveLifecycleLockPatience(cmdtree::Command& c, const flags::UniversalFlags& uf,
                                          bool stdout_tty);
std::vector<TuiFilePlan> BuildTUIPlans(const ctx::Context& ctx, const std::string& project_dir,
                                       const projects::Tracker& tracker,
                                       const IncomingTree& incoming, bool force);
Result<bool> RunTUIConfirm(const ctx::Context& ctx, io::Writer& out,
                           const std::vector<TuiFilePlan>& plans,
                           const std::vector<std::string>& runtimes);

// ---- failure report -------------------------------------------------------------------

struct SupportBundle {
  std::string generated;
  std::string version;
  std::string channel;
  std::string os;
  std::string arch;
  std::string shell;
  bool tty = false;
  std::string argv;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::vector<kitupdate::GlobalKitUpdateResult> failedRows;
  std::string commandFailure;
  std::string diagnostics;
  std::string note;
  std::string fullReport;
  std::string publicReport;
};

void MaybeWriteFailureReport(const ctx::Context& ctx, io::Writer& err,
                             const FailureReportRequest& req);
// An error text for the report: secrets, released values, the commands of
// "re-run `...`" and absolute paths masked, cut to 4000 code points.
std::string SanitizeReportErrorWith(const Error& err, const Redactor& redactor);
SupportBundle CollectSupportBundle(const std::string& version, const std::string& channel,
                                   const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                                   const std::string& diagnostics, const Error& err,
                                   const Redactor& redactor, const std::string& note);
std::string RenderSupportBundleMarkdown(bool full, const SupportBundle& b);
Result<std::string> WriteSupportBundle(const std::string& home, const std::string& markdown);
std::vector<kitupdate::GlobalKitUpdateResult> RedactFailedRows(
    const std::vector<kitupdate::GlobalKitUpdateResult>& rows, const Redactor& redactor);
std::string RedactReportText(const std::string& text, const Redactor& redactor);
std::string RedactArgvWith(const std::vector<std::string>& args, const Redactor& redactor);
bool IsSensitiveArgFlag(const std::string& name);
std::string GithubIssuePrefillURL(const std::string& title, const std::string& body);
std::string ReportHintLines(const std::string& report_path);
std::string DetectShell();
Result<bool> ConfirmYesNo(io::Writer& err, const std::string& prompt, bool def);

// The four ways the report reaches outside; replaced by tests.
enum class promptChoice { no, yes, all, skip, quit };
struct ReportHooks {
  std::function<Error(const std::string& url)> openBrowser;
  std::function<Result<std::string>(const ctx::Context&, const std::string& version)>
      diagnosticsExport;
  std::function<Result<std::string>(const ctx::Context&, const std::string& version,
                                    const std::string& title, const std::string& body,
                                    const std::string& diagnostics)>
      submitFeedback;
  std::function<Result<promptChoice>(io::Writer& err, const std::string& prompt)> readPromptChoice;
  std::function<std::string()> home;  // the product home; "" resolves the default
};
// Formerly `reportHooks`.
ReportHooks& ReportHooksSlot();
// The answer a line gives: "y"/"yes", "a"/"all", "s"/"skip", "q"/"quit",
// anything else no.
promptChoice ParsePromptChoice(std::string_view line);

// ---- plan service ---------------------------------------------------------------------

inline constexpr int64_t kPlanDiffLimit = 262144;

struct UpdatePlanRow {
  std::string RelPath;
  FileClass Class;
  std::string DefaultAction;
  std::vector<std::string> AllowedActions;
  std::string CurrentHash;
  std::string IncomingHash;
  int64_t CurrentSize = 0;
  int64_t IncomingSize = 0;
  std::string DestinationState;
  bool Binary = false;
  std::string Diff;
  std::string DiffUnavailableReason;
  json::Value ToJSON() const;
};

struct UpdatePlanSummary {
  int Total = 0, WouldUpdate = 0, WouldCreate = 0, WouldSkip = 0, Modified = 0, Binary = 0;
  json::Value ToJSON() const;
};

struct UpdatePlan {
  std::string PlanID;
  std::string ProjectDir;
  std::vector<UpdatePlanRow> Rows;
  UpdatePlanSummary Summary;
  json::Value ToJSON() const;
};

struct UpdatePlanChoice {
  std::string RelPath;
  std::string Action;
};

struct UpdatePlanApplyResult {
  std::string ProjectDir;
  int FilesUpdated = 0, FilesSkipped = 0, FilesNew = 0;
  SnapshotOutcome Snapshot;
  std::vector<std::string> Applied;
  std::vector<std::string> Skipped;
  std::string ProjectConfig;
  bool ProjectConfigCreated = false;
  json::Value ToJSON() const;
};

struct KitUpdatePlanRequest {
  std::string ProjectDir;
  IncomingOptions Incoming;
  bool ShowDiff = false;
};
struct KitUpdatePlanApplyRequest {
  std::string ProjectDir;
  IncomingOptions Incoming;
  std::string PlanID;
  std::string CreatedBy;
  std::vector<UpdatePlanChoice> Choices;
};

// "update: plan apply rejected before any write was attempted"
const Error& ErrUpdatePlanApplyRejected();

Result<UpdatePlan> BuildKitUpdatePlan(const ctx::Context& ctx, const KitUpdatePlanRequest& r);
Result<UpdatePlanApplyResult> ApplyKitUpdatePlan(const ctx::Context& ctx,
                                                 const KitUpdatePlanApplyRequest& r);
Result<UpdatePlan> BuildUpdatePlan(const ctx::Context& ctx, const std::string& project_dir,
                                   const IncomingTree& incoming, bool show_diff);
Result<UpdatePlanApplyResult> ApplyUpdatePlan(const ctx::Context& ctx,
                                              const std::string& project_dir,
                                              const IncomingTree& incoming,
                                              const std::string& plan_id,
                                              const std::string& created_by,
                                              const std::vector<UpdatePlanChoice>& choices);
std::string ComputeUpdatePlanID(const std::string& project_dir,
                                const std::vector<UpdatePlanRow>& rows);

// ---- the project-scope run -------------------------------------------------------------

Error RunProjectScope(cmdtree::Command& c, render::Renderer& renderer,
                      const flags::UniversalFlags& uf, const ProjectUpdateOptions& o);
kitchannel::KitChannelChoice ResolveProjectKitChannel(const std::string& requested, bool explicit_,
                                                      const std::string& project_dir,
                                                      const std::string& runtime,
                                                      const std::string& kits);
std::string UnifiedProjectSkipReason(const std::string& project_dir, const Error& err);
bool ProjectHasCommittedRuntimeMarker(const std::string& project_dir);

// What the project scope reaches outside; replaced by tests.
struct ProjectHooks {
  std::function<Result<std::vector<std::string>>(const std::string& project,
                                                  const std::string& kit)>
      detectRuntimeInstalls;
  std::function<Result<std::string>(const std::string& project, const std::string& kit,
                                    const std::string& runtime)>
      routeGlobalCollision;
  std::function<bool(const std::string& project, const std::string& kit)> pluginOnly;
  std::function<std::vector<std::string>(const std::string& project)> installedKitIDs;
  std::function<std::string(const std::string& kit, const std::string& runtime,
                            const std::string& project, const std::string& channel)>
      installedRegistryVersion;
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& runtime,
                                              const std::string& project)>
      projectChannelReceipt;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Result<IncomingTree>(const ctx::Context&, const IncomingOptions&)> buildIncoming;
  // Asks on the terminal; the default runs the confirmation screen.
  std::function<Result<bool>(const ctx::Context&, io::Writer&, const std::vector<TuiFilePlan>&,
                             const std::vector<std::string>&)>
      confirm;
  // Called before the index-th write of a project refresh (from 0); an
  // error fails that write. Unset in the program.
  std::function<Error(const std::string& rel, size_t index)> beforeWrite;
  // Called before the index-th removal of a prune; as beforeWrite.
  std::function<Error(const std::string& rel, size_t index)> beforeRemove;
};
// Formerly `projectHooks`.
ProjectHooks& ProjectHooksSlot();

}  // namespace zv::updatecmd
