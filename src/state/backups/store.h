// The rollback snapshot store.
//
// Before a command changes files it copies them into a snapshot: a folder
// <product home>/backups/<id>/ holding data/ with the copies and manifest.json,
// which says where every copy came from and is sealed by a digest of its
// restore metadata. A snapshot is built in a staging folder and becomes
// visible by one rename under the store's lock (.lock), so a reader sees a
// snapshot whole or not at all. This header holds what every snapshot
// operation shares: the homes, the snapshot id, the manifest and its seal,
// the locks, the listing and the small path rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/lockhome/lockhome.h"

namespace zv::backups {

using Time = std::chrono::system_clock::time_point;

// ---- Homes and fixed paths ---------------------------------------------------
// Computed afresh on every call from the environment; values are taken as
// they are (not made absolute). Only an unknown user home fails.

Result<std::string> UserHomeDir();
// ZOLVANE_HOME when set and non-empty, else ~/.zolvane. Formerly also
// `zolvaneHome`, the same function.
Result<std::string> ZolvaneHome();
// <product home>/backups
Result<std::string> BackupsRoot();
// ZOLVANE_PLUGIN_DIR, else <ZOLVANE_CLAUDE_HOME>/plugins, else ~/.claude/plugins.
Result<std::string> ClaudePluginsRoot();
// ZOLVANE_CLAUDE_HOME, else ~/.claude.
Result<std::string> ClaudeHomeRoot();
// ~/.codex
Result<std::string> CodexHomeRoot();
// <product home>/projects.json
Result<std::string> ProjectRegistryPath();
// <product home>/config.json
Result<std::string> UserConfigPath();
// .claude.json beside ZOLVANE_CLAUDE_HOME, else ~/.claude.json.
Result<std::string> ClaudeRuntimeConfigPath();
// <product home>/skills
Result<std::string> SkillEnvsRoot();

// ---- Snapshot ids ------------------------------------------------------------

// "<yyyymmdd>T<hhmmss>Z-<8 lower-case hex digits>": the creation time in UTC
// and four random bytes. Ids of one clock sort by time as text.
using BackupID = std::string;

// Nothing when the id has the form above, else
// `backups: invalid backup id: "<id>"` around ErrInvalidBackupID.
Error Validate(std::string_view id);
// A fresh id for the time now (random part from the system's random source).
Result<BackupID> NewBackupID(Time now);

// ---- Sentinels -----------------------------------------------------------------

const Error& ErrInvalidBackupID();   // "backups: invalid backup id"
const Error& ErrSnapshotNotFound();  // "backups: snapshot not found"
const Error& ErrSnapshotCorrupt();   // "backups: snapshot corrupt"
// "backups: lock busy (another zv backups operation in progress)"
const Error& ErrLockBusy();
// "backups: refusing raw copy of live SQLite database or sidecar"
const Error& ErrLiveSQLiteCopy();

// "backups: snapshot corrupt: <detail>", wrapping ErrSnapshotCorrupt.
Error Corrupt(std::string_view detail);

// ---- The manifest --------------------------------------------------------------

// One copied file.
struct FileEntry {
  std::string RelPath;  // path of the copy under data/, forward slashes
  std::string SrcAbs;   // where it was copied from and where a restore puts it
  std::string SHA256;   // of the copy, 64 lower-case hex digits
  uint32_t Mode = 0;    // permission bits of the source (mode & 0777)
  int64_t Size = 0;     // bytes hashed from the copy

  bool operator==(const FileEntry&) const = default;
};

// The content of manifest.json.
struct BackupRecord {
  int Version = 2;
  BackupID ID;
  Time CreatedAt{};
  std::string Label;
  // Sorted by RelPath. FilesPresent false writes "files": null (no list);
  // a present empty list writes [].
  std::vector<FileEntry> Files;
  bool FilesPresent = false;
  std::vector<std::string> AbsentFiles;  // bundles: destinations a restore removes
  std::vector<std::string> BundleRoots;  // bundles: roots that authorise the restore
  // Bundles: the folder the run that took the snapshot worked in (a
  // project), when every bundle root lies in it. A restore may write there
  // without --allow-root: the user asked for changes there already.
  std::string ScopeRoot;
  std::string ZolvaneHome;
  std::vector<std::string> ExcludeRel;  // one-directory snapshots: excluded subtrees
  bool Protected = false;               // never pruned
  std::string MetadataSHA256;           // the seal

  bool operator==(const BackupRecord&) const = default;
};

// The record as a JSON value, members in manifest order (optional members
// left out when empty).
json::Value RecordToJSON(const BackupRecord& rec);
// The record from a decoded document; unknown members are ignored.
Result<BackupRecord> RecordFromJSON(const json::Value& doc);

// The seal's text: the compact JSON of the sealed members.
std::string ManifestMetadataText(const BackupRecord& rec);
// Sets MetadataSHA256 from the record's current fields.
void SealManifestMetadata(BackupRecord& rec);
// Nothing when the seal holds (or a version 1 manifest has none), else a
// corrupt error ("manifest restore metadata hash mismatch" / "... missing").
Error VerifyManifestMetadata(const BackupRecord& rec);

// Writes <dir>/manifest.json (two-space indent, final newline, mode 0600)
// durably: the file and its folder are flushed before this returns.
Error WriteManifest(const std::string& dir, const BackupRecord& rec);
// Reads, decodes and checks <dir>/manifest.json (version rules and id; the
// seal is left to verification). A read error comes back unwrapped.
Result<BackupRecord> ReadManifest(const std::string& dir);

// Lower-case hex SHA-256 of a file's bytes (links followed) and the count.
struct FileHash {
  std::string hex;
  int64_t size = 0;
};
Result<FileHash> HashFile(const std::string& path);
// The same of everything left in an open file descriptor.
Result<FileHash> HashFd(int fd);
// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view data);

// ---- Locks ---------------------------------------------------------------------

inline constexpr std::string_view kRegistryLockName = ".lock";
inline constexpr std::string_view kPruneLockName = ".prune.lock";
inline constexpr std::string_view kCheckpointLockName = ".checkpoint.lock";

// A held lock on a file of the backups root; released by Unlock or when it
// goes away (and when the process ends).
struct FileLock {
  lockhome::Lock f;
  Error Unlock() { return f.Unlock(); }
};

// Takes <backups root>/<name> without waiting; a held lock gives ErrLockBusy.
Result<FileLock> AcquireNamedLock(std::string_view name);
// Takes .lock, retrying every 25 ms until the timeout (at least one try).
Result<FileLock> AcquireRegistryLockWithRetry(const ctx::Context& ctx,
                                              std::chrono::nanoseconds timeout);

// ---- Listing ---------------------------------------------------------------------

// Every readable snapshot, newest first. A missing root gives none; one bad
// snapshot is left out, never an error.
Result<std::vector<BackupRecord>> List(const ctx::Context& ctx);
// <backups root>/<id> of an existing snapshot folder. Formerly `snapshotDir`.
Result<std::string> FindSnapshotDir(std::string_view id);
// The newest snapshot's id; ErrSnapshotNotFound when there is none.
Result<BackupID> LatestID(const ctx::Context& ctx);

// ---- Path rules ------------------------------------------------------------------

// The comparison key of a path: cleaned, and on "windows" folded so that
// paths differing only in letter case get one key.
std::string CanonicalManifestPathKeyForOS(std::string_view path, std::string_view os);
std::string CanonicalManifestPathKey(std::string_view path);
// The running platform's name as the keys use it ("linux", "windows", ...).
std::string_view HostOS();

// The components of a path, first to last; "." gives {"."}.
std::vector<std::string> FilepathSegments(std::string_view path);
// True when a segment of the (cleaned) path is "..".
bool HasDotDotSegment(std::string_view path);

// A live SQLite database or sidecar of the system, which captures never copy.
bool IsLiveSQLitePath(std::string_view path);
// A file below root that captures never copy: the home lock and the script
// audit's temporary files.
bool SnapshotControlFile(std::string_view root, std::string_view rel);
// The path no longer exists (by a look that does not follow a final link).
bool SourceVanished(const std::string& path);

}  // namespace zv::backups
