// Restore: putting a verified snapshot's files back where they were taken.
//
// A restore writes only inside the restore scope and the snapshot's own
// explicit bundle roots, and every write goes through an anchored,
// re-validated directory handle. RestoreBundle restores directly; the
// commands use the prepared restore, which is worked out and fingerprinted
// first, shown, approved, and then executed only while the manifest and
// every destination are still exactly as approved.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/anchored.h"
#include "state/backups/scope.h"
#include "state/backups/store.h"
#include "state/backups/verify.h"

namespace zv::backups {

// Restores id; roots must be exactly its recorded bundle roots (none for a
// snapshot without bundle roots). Success means every recorded file is back
// and every file recorded absent is gone.
Error RestoreBundle(const ctx::Context& ctx, std::string_view id,
                    const std::vector<std::string>& roots);

// <snapshot>/data, and the data folder that holds one live root's copies.
Result<std::string> SnapshotDataDir(std::string_view id);
Result<std::string> SnapshotRootDataDir(std::string_view id, std::string_view live_root);

// "backups: allowed roots do not exactly match captured bundle roots"
// unless the normalised roots equal the record's bundle roots in order.
Error RequireRecordExactBundleRoots(const BackupRecord& rec, const std::vector<std::string>& roots);

// The capture root of a whole-directory entry ("root/..."), its root-relative
// path, and whether the entry is one.
struct DirEntryRoot {
  std::string root;
  std::string rel;
  bool ok = false;
};
DirEntryRoot SnapshotDirEntryRoot(const FileEntry& entry);
// Each capture root of a whole-directory snapshot and the plugin folder
// names the snapshot holds below its plugins folder.
std::map<std::string, std::set<std::string>> SnapshotDirRootsWithPluginDirs(
    const BackupRecord& rec);
// The directory carries both plugin markers of the system.
Result<bool> HasZolvanePluginMarkers(const std::string& dir);

// The destinations of one restore, parallel to rec.Files and rec.AbsentFiles.
struct RestoreDestinations {
  std::vector<AnchoredDestination> files;  // NOLINT(readability-identifier-naming)
  std::vector<AnchoredDestination> absent;  // NOLINT(readability-identifier-naming)
};
Result<RestoreDestinations> AnchorRestoreDestinations(const BackupRecord& rec, const Topology& topo,
                                                      const std::vector<ScopeDir>& roots,
                                                      const std::vector<ScopeFile>& files);
void CloseRestoreDestinations(RestoreDestinations& dests);
// Writes the recorded files back in manifest order. Files are staged in
// batches: each batch's temporaries are written and flushed together, then
// each is moved into place after its own check (precondition_for(i)); the
// first failure stops the restore, wrapped by wrap(i, err).
Error RestoreFilesInBatches(const fsutil::Root& data, const std::vector<FileEntry>& files,
                            const std::vector<AnchoredDestination>& dests,
                            const std::function<Precondition(size_t)>& precondition_for,
                            const std::function<Error(size_t, Error)>& wrap);
// Removes leftover temporaries of interrupted restores in the folders of the
// destinations, once per folder.
void SweepDestinationFolders(const RestoreDestinations& dests);

// ---- The prepared restore ------------------------------------------------------------

struct PreparedRestoreEffect {
  std::string Action;   // "keep", "restore", "remove" or "remove-tree"
  std::string Path;     // the destination's absolute path
  std::string RelPath;  // the entry's rel_path for a file row, else empty
};

struct PreparedLiveState {
  std::string Path;
  std::string State;  // "missing", "other", "sha256:<hex>", "symlink-sha256:<hex>",
                      // "mode:<mode text>" or "tree-sha256:<hex>"
};

struct PreparedRecursiveRemoval {
  std::string Path;
  std::string State;
};

// A plan made by PrepareRestore, executed by RestorePrepared. Other packages
// read it and hand it back unchanged.
class PreparedRestore {
 public:
  const BackupID& ID() const { return id_; }
  const std::vector<std::string>& BundleRoots() const { return bundle_roots_; }
  std::vector<PreparedRestoreEffect> Effects() const { return effects_; }

 private:
  BackupID id_;
  std::vector<std::string> allowed_roots_;
  std::vector<std::string> bundle_roots_;
  std::vector<FileEntry> files_;
  std::vector<std::string> absent_files_;
  std::vector<PreparedRestoreEffect> effects_;
  std::vector<PreparedLiveState> states_;
  std::vector<PreparedRecursiveRemoval> recursive_;
  std::string fingerprint_;

  friend Result<PreparedRestore> PrepareRestore(const ctx::Context&, std::string_view,
                                                const std::vector<std::string>&);
  friend Error RestorePrepared(const ctx::Context&, const PreparedRestore*);
  friend struct PreparedRestoreTestAccess;
};

// Works the whole restore out without changing anything or taking a lock.
Result<PreparedRestore> PrepareRestore(const ctx::Context& ctx, std::string_view id,
                                       const std::vector<std::string>& allowed_roots);
// Executes the plan under the store's lock, only while the manifest and
// every destination are as approved; each destination is checked once more
// right before its own write or removal.
Error RestorePrepared(const ctx::Context& ctx, const PreparedRestore* plan);

// The file rule and the existence rule of a destination's state.
struct InspectedState {
  std::string state;
  bool matches = false;  // file rule: equals the expected digest; existence rule: exists
};
Result<InspectedState> InspectAnchoredState(const AnchoredDestination& dest,
                                            std::string_view expected);
Result<InspectedState> InspectAnchoredExistence(const AnchoredDestination& dest);

// The tree fingerprint of a plugin folder ("tree-sha256:<hex>").
Result<std::string> FingerprintAnchoredTree(const AnchoredDestination& dest);

// Named fault points of a prepared restore.
inline constexpr const char* kRestoreAfterPreparePoint = "backups.restore.after-verify";

}  // namespace zv::backups
