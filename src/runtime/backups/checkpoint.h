// Checkpoints: the compressed, authenticated captures of the whole system
// state taken before a skill-store upgrade or a rollback. They live beside
// the snapshots in <backups root>/checkpoints/<id>/ and share the snapshot
// id form, so the backups commands serve both.
//
// This part reads what is there: a checkpoint's manifest checkpoint.json,
// the listing, the release mark, the rollback source and the state layout.
// Creating, verifying, restoring and pruning checkpoints belong to the
// checkpoint engine of the skill-store upgrade; until it is part of the
// build those operations fail with "checkpoint.unavailable".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "runtime/backups/store.h"

namespace zv::backups {

// The error of every checkpoint operation: a dotted code, lines of advice
// and the cause. Its text is the cause's, or the code without one.
struct CheckpointError {
  std::string Code;
  std::vector<std::string> Remediation;
  Error Err;
};
Error NewCheckpointError(std::string code, Error err, std::vector<std::string> remediation = {});
const CheckpointError* AsCheckpointError(const Error& err);

struct CheckpointRoot {
  std::string Key;
  std::string Abs;
  std::string RestoreMode;
};

// A decoded and validated checkpoint.json; Raw keeps the whole document.
struct CheckpointManifest {
  json::Value Raw;
  std::string ID;
  Time CreatedAt{};
  std::string Label;
  std::string Purpose;
  std::string Scope;
  bool Protected = false;
  std::string CLIVersion;  // provenance
  std::vector<CheckpointRoot> Roots;
  size_t Entries = 0;
  int64_t SourceBytes = 0;
  bool HasArchive = false;
  int64_t ArchiveSize = 0;
  std::string RestorationCLIVersion;
  std::string RestorationLayout;
};

Result<std::string> CheckpointsRoot();
// A valid id whose folder holds checkpoint.json as a regular file.
bool IsCheckpoint(std::string_view id);
bool IsCheckpointReleased(std::string_view id);
Result<CheckpointManifest> ReadCheckpointManifest(std::string_view id);
Result<CheckpointManifest> decodeCheckpointManifest(std::string_view bytes);
// Every readable checkpoint, newest first.
Result<std::vector<CheckpointManifest>> ListCheckpoints();
// (legacy, determined) of the captured state.
std::pair<bool, bool> CapturedLegacy(const CheckpointManifest& m);
// The checkpoint a rollback uses by default, or -1.
int rollbackSourceIndex(const std::vector<CheckpointManifest>& newest_first, bool skip_released);
// Marks a checkpoint as no longer needed as a rollback source.
Error ReleaseCheckpoint(std::string_view id);
// "ssot" when the home carries the skill store's mode marks, else "legacy".
Result<std::string> DetectStateLayout();

// ---- The checkpoint engine -------------------------------------------------------

struct CheckpointOptions {
  std::string Label;
  std::string Purpose;  // "manual", "pre-upgrade", "pre-rollback"
  bool Full = false;
  std::vector<std::string> Projects;
  std::string StateVersion;
  std::string CLIVersion;
  std::string StateLayout;
  bool Yes = false;
};
struct CheckpointRestoreOptions {
  BackupID ID;
  bool DryRun = false;
  bool SkipSecrets = false;
  std::vector<std::string> AllowRoots;
  bool KeepUncovered = false;
  BackupID SafetyCheckpoint;
  bool TrustUnauthenticated = false;
  bool Yes = false;
};

// The receipt, verification and restore result are the engine's documents;
// the commands show them as they come.
Result<json::Value> createCheckpoint(const ctx::Context& ctx, const CheckpointOptions& opts);
Result<json::Value> VerifyCheckpoint(const ctx::Context& ctx, std::string_view id);
Result<json::Value> RestoreCheckpoint(const ctx::Context& ctx,
                                      const CheckpointRestoreOptions& opts);
Result<json::Value> CaptureRestoreSafetyCheckpoint(const ctx::Context& ctx, std::string_view id,
                                                   const CheckpointRestoreOptions& restore,
                                                   const CheckpointOptions& safety);
// Deleted (or, dry, deletable) ids. With no checkpoints there is nothing to
// do and nothing fails.
Result<std::vector<BackupID>> PruneCheckpoints(const ctx::Context& ctx, int keep_last,
                                               bool release_rollback_source,
                                               const std::vector<BackupID>& keep, bool dry_run);

}  // namespace zv::backups
