// Checkpoints: the compressed, authenticated captures of the whole system
// state taken before a skill-store upgrade or a rollback. They live beside
// the snapshots in <backups root>/checkpoints/<id>/ and share the snapshot
// id form, so the backups commands serve both.
//
// This header reads what is there: a checkpoint's manifest checkpoint.json,
// the listing, the release mark, the rollback source and the state layout,
// and names the engine's operations: creation (checkpoint_create),
// verification (checkpoint_verify), restore and retention
// (checkpoint_restore).
//
// Snapshots and checkpoints (state/backups) start each copy's write-out
// while copying and flush the file system once before their manifest commits,
// so every listed snapshot is verifiable after a power cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/backups/store.h"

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

// The records of checkpoint.json, members in document order. Optional
// members are left out of the document when empty (empty text, false, zero,
// an empty list or an absent record).
struct CheckpointPlatform {
  std::string GOOS;
  std::string GOARCH;
};

struct CheckpointProvenance {
  std::string Producer;
  std::string CLIVersion;
  std::string TargetVersion;
  std::string DesktopVersion;
  std::string ZolvaneHome;
};

// One captured directory.
struct CheckpointRoot {
  std::string Key;
  std::string Kind;
  std::string Runtime;
  std::string Abs;
  std::string LinkTarget;
  std::string RestoreMode;
  std::vector<std::string> Excluded;
  std::vector<std::string> Widened;
  std::vector<std::string> Preserved;
};

// One captured object: "file", "sqlite" or "symlink".
struct CheckpointEntry {
  std::string Root;
  std::string Rel;
  std::string Type;
  std::string SHA256;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string Target;
  bool Secret = false;
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
};

struct CheckpointSkipped {
  std::string Root;
  std::string Rel;
  std::string Reason;
};

struct CheckpointSecrets {
  std::string File;
  std::string Protection;
  std::string Cipher;
  std::string SHA256;
  int64_t Size = 0;
  int64_t Count = 0;
};

// Which command-line program owns the captured state and how to reinstall it.
struct CheckpointRestoration {
  std::string CLIVersion;
  std::string Layout;
  std::string DesktopVersion;
  std::string GOOS;
  std::string GOARCH;
  std::string InstallCommand;
  std::string ReleaseManifestURL;
  std::string SigningKeyID;
  std::string CLIArtifactSHA256;
};

struct CheckpointArchiveInfo {
  std::string File;
  std::string Compression;
  std::string SHA256;
  int64_t Size = 0;
};

struct CheckpointStats {
  int64_t SourceBytes = 0;
  int64_t Files = 0;
  int64_t Symlinks = 0;
  int64_t Databases = 0;
  int64_t SecretFiles = 0;
  int64_t DurationMS = 0;
};

// A decoded and validated checkpoint.json; Raw keeps the whole document as
// read (empty for a manifest built in memory).
struct CheckpointManifest {
  json::Value Raw;
  std::string Format;
  int64_t FormatVersion = 0;
  std::string ID;
  Time CreatedAt{};
  std::string Label;
  std::string Purpose;
  std::string Scope;
  bool Protected = false;
  CheckpointPlatform Platform;
  CheckpointProvenance Provenance;
  std::vector<CheckpointRoot> Roots;
  std::vector<CheckpointEntry> Entries;
  std::vector<CheckpointSkipped> Skipped;
  std::optional<CheckpointSecrets> Secrets;
  CheckpointRestoration Restoration;
  std::optional<CheckpointArchiveInfo> Archive;
  CheckpointStats Stats;
  // An object kept as read; never written by this system.
  std::optional<json::Value> Extensions;
  std::string MetadataSHA256;
  std::string MAC;
};

Result<std::string> CheckpointsRoot();
// A valid id whose folder holds checkpoint.json as a regular file.
bool IsCheckpoint(std::string_view id);
bool IsCheckpointReleased(std::string_view id);
Result<CheckpointManifest> ReadCheckpointManifest(std::string_view id);
Result<CheckpointManifest> DecodeCheckpointManifest(std::string_view bytes);
// Every readable checkpoint, newest first.
Result<std::vector<CheckpointManifest>> ListCheckpoints();
// (legacy, determined) of the captured state.
std::pair<bool, bool> CapturedLegacy(const CheckpointManifest& m);
// The checkpoint a rollback uses by default, or -1.
int RollbackSourceIndex(const std::vector<CheckpointManifest>& newest_first, bool skip_released);
// Marks a checkpoint as no longer needed as a rollback source.
Error ReleaseCheckpoint(std::string_view id);
// "ssot" when the home carries the skill store's mode marks, else "legacy".
Result<std::string> DetectStateLayout();

// ---- The checkpoint engine -------------------------------------------------------

struct CheckpointOptions {
  std::string Label;
  std::string Purpose;  // "manual", "pre-upgrade" (the default when empty), "pre-rollback"
  bool Full = false;    // scope "full" instead of "lean"
  std::string StateVersion;
  std::string CLIVersion;  // the running program; StateVersion when empty
  std::string Layout;      // "legacy", "ssot" or empty
  std::string TargetVersion;
  std::string DesktopVersion;
  std::vector<std::string> Projects;  // further absolute project folders
  bool SkipRegisteredProjects = false;
  std::vector<std::string> WriteSet;  // absolute paths the coming change writes
  bool StrictWriteSet = false;
  bool Protected = false;
  bool Yes = false;  // confirmed: unmeasured free space only warns
  // Further checkpoints the retention after creation must keep (a restore
  // keeps the checkpoint it is about to restore).
  std::vector<BackupID> Keep;
};
// The receipt and the verification are the engine's documents; the commands
// show them as they come. Restore and retention: checkpoint_restore.h.
Result<json::Value> CreateCheckpoint(const ctx::Context& ctx, const CheckpointOptions& opts);
Result<json::Value> VerifyCheckpoint(const ctx::Context& ctx, std::string_view id);
}  // namespace zv::backups
