// Putting a checkpoint back: the restore's options and result, the pass that
// compares, writes, links and removes live files, the restore-safety
// checkpoint taken before a restore, and retention.
//
// A restore extracts the checkpoint into a stage <checkpoints root>/
// .restore-<id>/ (journal.json says how far it got, data/<root key>/<rel>
// holds the content), then applies it root by root. A run that stops while
// applying resumes from a stage that says "staged"; every replacement is one
// rename of a flushed, checked copy, so repeating a run converges.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/backups/checkpoint.h"

namespace zv::backups {

struct CheckpointRestoreOptions {
  // Plan only: nothing staged, written or removed; no registry lock, no lease.
  bool DryRun = false;
  // Leave sealed secret files as they are live.
  bool SkipSecrets = false;
  // Root keys that may be restored to their recorded path although this
  // environment resolves them elsewhere (only for a trusted manifest).
  std::vector<std::string> AllowRoots;
  // Remove live files the checkpoint does not hold, where the root allows it.
  bool RemoveExtras = false;
  // The checkpoint taken just before this restore: extras it does not hold
  // are kept instead of removed.
  BackupID SafetyCheckpoint;
  // The user confirmed: a manifest that cannot be authenticated for want of
  // its key may be restored.
  bool Confirmed = false;
  // The user confirmed: the stage may be built when free space is unknown.
  bool ConfirmedDiskSpace = false;
  // Only the product's Claude Code plugin projections; the stage stays.
  bool KitsOnly = false;
};

// A live path a restore would overwrite or remove.
struct RestoreTarget {
  std::string root;
  std::string rel;  // slash-separated, relative to the root
  std::string abs;
};

struct CheckpointRestoreRoot {
  std::string Key;
  std::string Abs;
  std::string RestoreMode;
  int64_t Written = 0;
  int64_t Unchanged = 0;
  int64_t Removed = 0;
  std::vector<std::string> Removals;       // at most kRestoreListCap, sorted
  std::vector<std::string> Preserved;      // not capped
  std::vector<std::string> Extras;         // at most kRestoreListCap, sorted
  int64_t ExtrasCount = 0;
  std::vector<std::string> KeptUncovered;  // at most kRestoreListCap
};

struct CheckpointRestoreResult {
  BackupID ID;
  bool DryRun = false;
  bool Resumed = false;
  std::vector<CheckpointRestoreRoot> Roots;
  int64_t Written = 0;
  int64_t Unchanged = 0;
  int64_t Removed = 0;
  int64_t Databases = 0;
  int64_t SecretsSkipped = 0;
  std::vector<std::string> SkippedSecretPaths;  // at most kRestoreListCap
  int64_t SymlinksRefused = 0;
  std::vector<std::string> Warnings;
  // Dry runs only: every existing live path the real run would overwrite and
  // every extra it would remove. Not part of the JSON form.
  std::vector<RestoreTarget> affected;  // NOLINT(readability-identifier-naming)

  json::Value ToJSON() const;
  // "remove: <path>" (dry run) or "removed: <path>" per listed removal, and
  // one "<verb>: N more file(s) in <root>" line for what is not listed.
  std::vector<std::string> RemovalLines() const;
};

inline constexpr size_t kRestoreListCap = 200;

// The comparison key of a path for safety coverage: cleaned, backslashes
// turned into slashes, lower case.
std::string SafetyPathKey(std::string_view path);
// The keys of everything a checkpoint holds (entries of unknown roots left out).
std::set<std::string> CheckpointCoverage(const CheckpointManifest& m);

// Restores checkpoint id. The result is filled on failure too, with what was
// done up to the failure.
Error RestoreCheckpoint(const ctx::Context& ctx, std::string_view id,
                        const CheckpointRestoreOptions& opts, CheckpointRestoreResult* result);

// Takes a checkpoint of exactly the live paths restoring id would change
// (learned by a dry run with RemoveExtras) and returns its receipt. A new
// checkpoint that misses one of them is deleted again and the call fails with
// "checkpoint.safety_incomplete".
Result<json::Value> CaptureRestoreSafetyCheckpoint(const ctx::Context& ctx, std::string_view id,
                                                   const CheckpointRestoreOptions& restore,
                                                   const CheckpointOptions& safety);
// Sorted "<root key>/<rel>" of the targets m does not cover.
std::vector<std::string> UncoveredTargets(const CheckpointManifest& m,
                                          const std::vector<RestoreTarget>& targets);

// Deletes the checkpoints retention does not keep: never protected ones,
// those in keep, the newest unreleased "pre-rollback" checkpoint and (unless
// release_rollback_source) the rollback source; of the rest, newest first,
// as many stay as make keep_last (at least 1, counting keep). Fills deleted
// with the ids deleted (in a dry run, those that would be) and returns the
// joined errors of deletions that failed. Takes the checkpoint lock.
Error PruneCheckpoints(const ctx::Context& ctx, int keep_last, bool release_rollback_source,
                       const std::vector<BackupID>& keep, bool dry_run,
                       std::vector<BackupID>* deleted);
// The same for a caller that already holds the checkpoint lock. The ids are
// returned beside the error because some deletions may have succeeded.
std::vector<BackupID> PruneCheckpointsLocked(int keep_last, bool release_rollback_source,
                                             const std::vector<BackupID>& keep, bool dry_run,
                                             Error* err);
// Moves the checkpoint out of the listing (".pruning-<id>"), drops its key
// and restore stage, then removes it. A missing checkpoint is no failure.
Error DeleteCheckpoint(std::string_view id);

// ---- The apply pass ------------------------------------------------------------
// Internal to the restore; declared here for its tests.


// Whether a link at rel below a root at abs pointing at target stays inside.
bool SymlinkStaysInside(std::string_view abs, std::string_view rel, std::string_view target);
// A plugin projection of the product (plugins/cache/zolvane*) in the
// runtime-home root of a row whose checkpoint keeps plugin caches.
bool IsKitProjectionRel(std::string_view kind, std::string_view runtime, std::string_view rel);

// Brings every root of m back from stage (empty in a dry run), filling result.
Error ApplyCheckpoint(const ctx::Context& ctx, const CheckpointManifest& m,
                      const std::string& stage, bool restore_secrets,
                      const std::set<std::string>* coverage, CheckpointRestoreResult& result,
                      const CheckpointRestoreOptions& opts);

}  // namespace zv::backups
