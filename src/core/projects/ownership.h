// The project ownership manifest: .zolvane/ownership.json lists the files zv
// itself put into a project, each with the SHA-256 of the content it had when
// recorded, so later runs refresh or remove only unchanged owned files and
// the user's edits survive.
//
// Reads are bounded (bytes, then entries counted by a streaming pass before
// any entry is decoded) and refuse hostile documents whole: escaping, rooted,
// duplicate or non-canonical paths. Writes replace the file whole under the
// project lock (.zolvane/.lock, see lock.h), which also pins .zolvane/ as an
// anchored folder. projects::Discover finds the project through
// platform/projectroot's one walk and reads the manifest it found.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::projects {

inline constexpr size_t kManifestMaxBytes = 5242880;
inline constexpr size_t kManifestMaxEntries = 50000;
// Reading under the held project lock, where an oversized manifest can still
// be pruned back under the write limits.
inline constexpr size_t kLockedManifestMaxBytes = 67108864;
inline constexpr size_t kLockedManifestMaxEntries = 250000;

const Error& ErrManifestNotFound();       // "ownership: manifest not found"
const Error& ErrManifestAlreadyExists();  // "ownership: manifest already exists"
const Error& ErrCorruptManifest();        // "ownership: corrupt manifest"
const Error& ErrInvalidRelPath();         // "ownership: invalid rel path"
const Error& ErrLockBusy();               // "ownership: lock busy"
// "ownership: lock busy (another tracker is active)"
const Error& ErrTrackerLockBusy();
const Error& ErrInvalidProjectName();  // "projects: invalid project name"

struct ManifestEntry {
  std::string RelPath;
  std::string SHA256;  // 64 lower-case hex digits
  uint32_t Mode = 0;   // low nine permission bits
  std::string CreatedBy;
  std::string InstalledAt;  // RFC 3339
};

struct Manifest {
  int64_t Version = 1;
  std::string ProjectID;
  std::string CreatedAt;
  std::string CreatedBy;
  std::vector<ManifestEntry> Files;
};

struct TrackRequest {
  std::string RelPath;
  uint32_t Mode = 0;
  // Who put the file there: empty for zv itself ("zv"); "adopted" for a
  // file a project already held that zv records without having written it.
  std::string CreatedBy;
  // For TrackAll: the SHA-256 (hex) of the bytes the caller has just written
  // there, recorded without reading the file again. A file changed since
  // then is not recorded as zv's own content: the next check finds it
  // modified and keeps it. Empty: the file is read.
  std::string SHA256;
};

// The created_by of files zv wrote itself, and of files it only recorded.
inline constexpr std::string_view kCreatedByZV = "zv";
inline constexpr std::string_view kCreatedByAdopted = "adopted";

// "ok", "modified" or "missing".
struct VerifyResult {
  std::string RelPath;
  std::string Status;
  std::string Expected;
  std::string Actual;
};

// One project's manifest in this process: a cached copy, refreshed by this
// tracker's own writes. Several tasks may share one; its writes run one at a
// time, and across trackers and processes through the project lock.
class Tracker {
 public:
  Tracker(std::string project_dir, Manifest manifest);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  const std::string& ProjectDir() const { return dir_; }
  // Records (or re-records) one existing regular file, merging into the
  // manifest as it is on disk now.
  Error Track(const ctx::Context& ctx, std::string_view rel_path, uint32_t mode);
  // Track for many files and the removal of others in one manifest write:
  // every file is inspected first, so a refused one changes nothing. A
  // request's CreatedBy is ignored: zv wrote these files.
  Error TrackAll(const ctx::Context& ctx, const std::vector<TrackRequest>& files,
                 const std::vector<std::string>& untrack = {});
  Result<std::vector<ManifestEntry>> List(const ctx::Context& ctx) const;
  Manifest GetManifest() const;
  // Drops the named entries; returns how many were dropped. Paths must be
  // given canonically ("a\b" names a/b; "./a", "a/" and "a//b" are refused).
  Result<int> RemoveManifestEntries(const ctx::Context& ctx, const std::vector<std::string>& rel_paths);
  // Compares every cached entry (but those at or under a prefix) with disk.
  Result<std::vector<VerifyResult>> VerifyExcludingPrefixes(const ctx::Context& ctx,
                                                            const std::vector<std::string>& prefixes) const;

 private:
  // Formerly lockWriter.
  Error LockWriter(const ctx::Context& ctx);
  // Formerly unlockWriter.
  void UnlockWriter();
  // Under the write gate and the project lock: the manifest as on disk,
  // changed by edit, written when edit says so, then cached.
  template <typename Edit>
  Error EditLocked(const ctx::Context& ctx, Edit edit);

  std::string dir_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_taken_ = false;
  mutable std::mutex mu_;
  Manifest manifest_;
};

// Creates a manifest without entries; refuses when one exists or when the
// project lock is held elsewhere (at once, no waiting).
Result<std::unique_ptr<Tracker>> New(const ctx::Context& ctx, const std::string& project_dir,
                                     const std::string& project_id, const std::string& created_by);
// Reads the existing manifest within the default limits; takes no lock.
Result<std::unique_ptr<Tracker>> Open(const ctx::Context& ctx, const std::string& project_dir);

// "projects: invalid project name" for an empty name, one over 255 bytes,
// ".", "..", or one holding "..", "/", "\" or NUL.
Error ValidateProjectName(std::string_view name);

// ---- Shared with the project lock (and driven directly by tests) ---------

// The canonical form of a manifest path, or ErrInvalidRelPath.
// Formerly validateRelPath.
Result<std::string> ValidateRelPath(std::string_view rel);
// The path rules of a path given by a caller to remove or exclude: also
// refused when not written canonically (but for "\" as "/") or ".".
Result<std::string> ValidateGivenRelPath(std::string_view rel);
// Formerly resolveAbs.
std::string ResolveAbs(const std::string& root, const std::string& rel);
// Formerly manifestPath.
std::string ManifestPath(const std::string& root);
// Formerly verifyInsideRoot.
Error VerifyInsideRoot(const std::string& root, const std::string& path);
// VerifyInsideRoot for many paths below one root in one pass: the root and
// each folder are resolved once. A path that is a link itself is resolved
// whole, as VerifyInsideRoot does.
class insideRootCheck {
 public:
  explicit insideRootCheck(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }
  Error Verify(const std::string& path);

 private:
  std::string root_;
  bool resolved_ = false;
  std::string real_root_;
  std::map<std::string, std::string> real_dirs_;
};
// The digest of a regular file, refusing anything else before reading from
// it (so a FIFO planted at a tracked path cannot block the reader).
// Formerly hashFile.
Result<std::string> HashFile(const std::string& path);
// A file about to be recorded: inside the root, not a link, a regular file,
// with its status (links followed) and digest.
struct Trackable {
  fsutil::FileInfo info;
  std::string sha256;
};
Result<Trackable> InspectTrackable(const std::string& root, const std::string& canonical_rel);
// The same through a check shared by many files; a known digest (of bytes
// the caller has just written there) is taken instead of reading the file.
Result<Trackable> InspectTrackable(insideRootCheck& inside, const std::string& canonical_rel,
                                   const std::string& known_sha256);
// Formerly decodeManifest.
Result<Manifest> DecodeManifest(std::string_view bytes, size_t max_entries);
// Formerly encodeManifest.
Result<std::string> EncodeManifest(const Manifest& m);
// Formerly readManifestWithLimit.
Result<Manifest> ReadManifestWithLimit(const std::string& root, size_t max_bytes,
                                       size_t max_entries);
// Now in UTC, RFC 3339 with nanoseconds.
std::string NowText();
void SortEntries(std::vector<ManifestEntry>& entries);

}  // namespace zv::projects
