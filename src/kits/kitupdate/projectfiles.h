// The kit files of a project and their refresh: classification against the
// ownership manifest, destination checks, the pre-update snapshot, atomic
// writes, the stale-file prune, and putting everything back when a write or
// removal fails; and the reviewable two-step plan and apply of the desktop
// window and the dashboard over the same checks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "kits/kitupdate/incoming.h"
#include "core/projects/ownership.h"
#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/result.h"

namespace zv::kitupdate {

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
  std::string relPath;  // NOLINT(readability-identifier-naming)
  std::string body;  // NOLINT(readability-identifier-naming)
  FileClass cls;  // NOLINT(readability-identifier-naming)
  std::string sha256;  // of body NOLINT(readability-identifier-naming)
};

struct PlannedPrune {
  std::string relPath;  // NOLINT(readability-identifier-naming)
  FileClass cls;  // NOLINT(readability-identifier-naming)
};

struct UpdateClassification {
  std::set<std::string> tracked;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::map<std::string, std::string> status;  // rel path -> ok / modified / missing
  // rel path -> SHA-256 of the tracked file as the classification read it
  // (regular files only)
  std::map<std::string, std::string> digest;  // NOLINT(readability-identifier-naming)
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
struct preImage {  // NOLINT(readability-identifier-naming)
  std::string relPath;  // NOLINT(readability-identifier-naming)
  bool present = false;  // NOLINT(readability-identifier-naming)
  std::string body;  // NOLINT(readability-identifier-naming)
  uint32_t mode = 0;  // NOLINT(readability-identifier-naming)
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
  std::vector<std::string> stale;  // stale files that stay NOLINT(readability-identifier-naming)
};
Result<PrunePlan> PlanUpdatePrunes(const projects::Tracker& tracker, const IncomingTree& incoming,
                                   const UpdateClassification& c, bool force);
struct PruneOutcome {
  std::vector<std::string> pruned;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> kept;  // NOLINT(readability-identifier-naming)
};
// Removes the files; the manifest is left to the caller, which drops the
// pruned paths in its one write.
Result<PruneOutcome> RemoveUpdatePrunes(const ctx::Context& ctx, const std::string& project_dir,
                                        const std::vector<PlannedPrune>& prunes);
std::optional<std::string> IncomingKitID(const std::string& rel);
std::optional<std::string> KitRootOf(const std::string& project_dir, const std::string& rel);
void RemoveEmptyKitParents(const std::string& project_dir, const std::string& rel);

// What a refresh reaches before each write and removal; unset in the
// program, set by tests to fail the index-th one (from 0).
struct FileRefreshHooks {
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Error(const std::string& rel, size_t index)> beforeWrite;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Error(const std::string& rel, size_t index)> beforeRemove;
};
FileRefreshHooks& FileRefreshHooksSlot();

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

}  // namespace zv::kitupdate
