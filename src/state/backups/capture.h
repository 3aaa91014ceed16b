// Capture: copying what a command is about to touch into a committed
// snapshot.
//
// Snapshot copies the default scope (the Claude plugins folder, the
// product's skills folder, the project registry and config.json);
// SnapshotDir copies one directory tree with excluded subtrees;
// SnapshotBundle copies whole roots and exact files and records which roots
// authorise its restore. All three stage the copies in a private folder,
// flush them, write a sealed manifest and make the snapshot visible with one
// rename under the store's lock; the automatic prune follows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/store.h"

namespace zv::backups {

// Folder names no capture walk enters, at any depth.
const std::vector<std::string>& SnapshotSkipDirNames();
bool IsSnapshotSkipDirName(std::string_view name);

struct SnapshotDirOptions {
  std::string Label;
  bool AllowEmpty = false;  // commit even with nothing captured
  std::vector<std::string> Excludes;
  bool Protected = false;
  std::vector<BackupID> RetainIDs;  // further ids the automatic prune keeps
};

// Always commits a snapshot, also with no files.
Result<BackupID> Snapshot(const ctx::Context& ctx, std::string_view label);
// An empty id (and no error) when nothing was to be taken without AllowEmpty.
Result<BackupID> SnapshotDir(const ctx::Context& ctx, std::string_view dir,
                             const SnapshotDirOptions& opts);

// <home>/<name> for the eight lean excludes of a Claude home.
std::vector<std::string> HomeSnapshotExcludes(std::string_view home);
// The excludes that would hide one of paths from a capture (each once, in
// first-seen order), or an error when a path cannot be captured at all.
Result<std::vector<std::string>> AssertMutationsCovered(const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& excludes);
// excludes without the entries that equal (cleaned) an entry of drop.
std::vector<std::string> DropExcludeRoots(const std::vector<std::string>& excludes,
                                          const std::vector<std::string>& drop);

// The recorded form of excludes (relative to root, forward slashes; those
// outside the root or equal to it dropped) and back.
std::vector<std::string> RootRelativeExcludes(std::string_view root,
                                              const std::vector<std::string>& excludes);
std::vector<std::string> AbsoluteExcludes(std::string_view root,
                                          const std::vector<std::string>& rel);
// The first exclude that equals or contains path, or empty.
std::string ExcludingRoot(std::string_view path, const std::vector<std::string>& excludes);
bool ExcludedPath(std::string_view path, const std::vector<std::string>& excludes);
std::vector<std::string> CleanAbsExcludes(const std::vector<std::string>& excludes);

// The canonical destinations of the record still equal its recorded ones;
// then the record is sealed.
Error ValidateCapturedManifestDestinations(const BackupRecord& rec);
Error PrepareManifestForCommitWithHook(BackupRecord& rec);

// ---- Bundles ---------------------------------------------------------------------

struct SnapshotBundleOptions {
  std::vector<std::string> Roots;       // captured whole, recorded as bundle roots
  std::vector<std::string> FileRoots;   // recorded as bundle roots, not captured
  std::vector<std::string> ExactFiles;  // captured one by one; missing ones recorded absent
  // The SHA-256 (hex) an exact file is known to hold, by its path as given
  // in ExactFiles: its copy must give that digest (else the capture fails,
  // the file changed since the caller read it), which then stands for the
  // second read that proves a file did not change while it was copied.
  std::map<std::string, std::string> ExactDigests;
  std::string Label;
  bool AllowEmpty = false;
  std::vector<std::string> Excludes;
  bool Protected = false;
  std::vector<BackupID> RetainIDs;
  // The folder the run works in (BackupRecord::ScopeRoot); recorded only
  // when every bundle root lies in it.
  std::string ScopeRoot;
};

// Whether the record's bundle roots all lie in the scope root it recorded,
// so that its restore needs no --allow-root.
bool RestoresWithinScopeRoot(const BackupRecord& rec);

Result<BackupID> SnapshotBundle(const ctx::Context& ctx, const SnapshotBundleOptions& opts);
// The newest bundle with this label and these roots when it still equals the
// live trees (its created_at then moves to now); otherwise an empty id.
struct ReuseResult {
  BackupID id;
  bool reused = false;
};
Result<ReuseResult> ReuseIdenticalBundle(const ctx::Context& ctx, std::string_view label,
                                         const std::vector<std::string>& roots);
// Canonical, a volume root refused, de-duplicated by key, sorted by key.
Result<std::vector<std::string>> NormalizeExplicitBundleRoots(
    const std::vector<std::string>& roots);

// ---- The operational database ------------------------------------------------------

struct OperationalRequest {
  std::string Home;  // empty: the store's default home
  bool IncludeContent = false;
  std::string Class;
};
struct OperationalArtifact {
  std::string Provider;
  std::string Class;
  std::vector<FileEntry> Files;
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
  std::string Checksum;
  Time CreatedAt{};
  bool IncludeContent = false;
};
struct OperationalVerification {
  bool OK = false;
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
  std::string Checksum;
};
// The consistent export of the operational database, which is never copied
// raw.
struct OperationalProvider {
  Result<OperationalArtifact> Prepare(const ctx::Context& ctx, const std::string& staging_dir,
                                      const OperationalRequest& req) const;
  Result<OperationalVerification> Verify(const ctx::Context& ctx,
                                         const OperationalArtifact& artifact) const;
};

// Named fault points of a capture, in the order a capture passes them.
// A bundle passes the first once for each file of a root it copied, before
// that file is read again to prove it did not change meanwhile.
inline constexpr const char* kCaptureRootFileCopiedPoint = "backups.capture.root-file-copied";
// Passed once for each exact file copied, before its copy is checked.
inline constexpr const char* kCaptureExactFileCopiedPoint = "backups.capture.exact-file-copied";
inline constexpr const char* kCaptureStagedPoint = "backups.capture.staged";
// Right after the staging folder is made, before it is locked or holds
// anything.
inline constexpr const char* kCaptureStagingMadePoint = "backups.capture.staging-made";
inline constexpr const char* kCaptureBeforeCommitPoint = "backups.capture.before-commit-rename";
inline constexpr const char* kCaptureAfterCommitPoint = "backups.capture.after-commit-rename";

}  // namespace zv::backups
