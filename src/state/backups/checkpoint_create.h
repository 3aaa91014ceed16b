// Taking a checkpoint: plan what each root holds, refuse when the volume is
// too small, stream the plan into archive.tar.zst (one Zstandard stream of a
// PAX tar) and the sealed secrets.bin, write and authenticate
// checkpoint.json, verify the stage and commit it by one rename, all under
// the checkpoint lock that creation, pruning and restore share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_key.h"
#include "state/backups/checkpoint_scope.h"
#include "state/backups/store.h"

namespace zv::backups {

// The steps of creating and pruning checkpoints that change the store, for
// crash tests: after a kill at any of them the listing holds only whole
// checkpoints and the next create or prune clears what the dead run left.
inline constexpr const char* kCheckpointStagedPoint = "backups.checkpoint.staged";
inline constexpr const char* kCheckpointKeyMadePoint = "backups.checkpoint.key-made";
inline constexpr const char* kCheckpointArchivedPoint = "backups.checkpoint.archived";
inline constexpr const char* kCheckpointManifestPoint = "backups.checkpoint.manifest-written";
inline constexpr const char* kCheckpointCommittedPoint = "backups.checkpoint.committed";
inline constexpr const char* kCheckpointTombstonedPoint = "backups.checkpoint.prune.tombstoned";
inline constexpr const char* kCheckpointKeyRemovedPoint = "backups.checkpoint.prune.key-removed";

// "backups: insufficient disk space for checkpoint".
const Error& ErrInsufficientDisk();

// The last member of every archive: the manifest as the archive was closed.
inline constexpr std::string_view kEmbeddedManifestName = ".zolvane-checkpoint/manifest.json";

// Takes backups/.checkpoint.lock, retrying every 25 ms for 2 seconds, then
// "checkpoint.lock_busy".
Result<FileLock> AcquireCheckpointLock(const ctx::Context& ctx);

// Removes stale stages, scratch folders and tombstones of the checkpoints
// root (and the keys of checkpoints that never committed). Never fails.
void ReconcileCheckpointStages(const std::string& root);

// Bytes free to this user on the volume of path.
Result<int64_t> DiskFreeBytes(const std::string& path);
using DiskFreeFn = std::function<Result<int64_t>(const std::string&)>;
DiskFreeFn SwapDiskFree(DiskFreeFn fn);
using ClockFn = std::function<Time()>;
ClockFn SwapCheckpointClock(ClockFn fn);

// Warnings, or "checkpoint.disk_unmeasured" / "checkpoint.insufficient_disk".
Result<std::vector<std::string>> CheckFreeSpace(const std::string& dir, int64_t need,
                                                bool confirmed,
                                                const std::vector<std::string>& extra);

// Root key and relative path of an archive entry name "<key>/<rel>".
struct TarEntryNameParts {
  std::string root;
  std::string rel;
};
Result<TarEntryNameParts> TarEntryName(std::string_view name);

// ---- Planning ----------------------------------------------------------------------

struct PlannedItem {
  std::string root;
  std::string rel;
  std::string abs;
  std::string kind;  // "file", "sqlite", "symlink"
  int64_t size = 0;
  uint32_t mode = 0;
  std::string target;
  bool secret = false;
  bool fatalDB = false;
};

struct CheckpointPlan {
  std::vector<CheckpointRoot> roots;
  std::vector<PlannedItem> items;  // NOLINT(readability-identifier-naming)
  std::vector<CheckpointSkipped> skipped;
  int64_t bytes = 0;
};

Result<CheckpointPlan> PlanCheckpoint(const ctx::Context& ctx,
                                      const std::vector<CheckpointRootSpec>& specs, bool lean);
Result<std::string> ResolveRootLink(const std::string& path);

// ---- Tar writing ---------------------------------------------------------------------

// A POSIX tar writer in the PAX interchange format: owner 0:0 and empty
// names, long names and fractional times in PAX records.
class TarWriter {
 public:
  explicit TarWriter(ByteSink* w) : w_(w) {}
  Error WriteFileHeader(std::string_view name, int64_t size, uint32_t mode, Time mtime);
  Error WriteSymlinkHeader(std::string_view name, std::string_view target, Time mtime);
  // Content of the current regular entry; padding follows once size bytes came.
  Error Write(std::string_view data);
  // The end-of-archive marker.
  Error Close();

 private:
  Error Header(char type, std::string_view name, std::string_view link, int64_t size, uint32_t mode,
               Time mtime);
  Error Finish();
  ByteSink* w_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
};

// Streams the plan into archive_path (and secrets.bin of the stage), filling
// the manifest's entries, skipped records, stats, digest and archive record;
// the secrets record when a secret file was captured.
Result<std::optional<CheckpointSecrets>> WriteCheckpointArchive(
    const ctx::Context& ctx, const std::string& archive_path, const std::string& stage,
    const CheckpointPlan& plan, CheckpointManifest& m, const CheckpointKey& key);

// The test seam for a file that changes while it is captured: called before
// a planned file is opened (opened false) and again once it is open and
// sized, before its bytes are read (opened true).
using CaptureOpenHook = std::function<void(const std::string& abs, bool opened)>;
CaptureOpenHook SwapCaptureOpenHook(CaptureOpenHook fn);

}  // namespace zv::backups
