// Checkpoint retention: which checkpoints may go, and their deletion. A
// deletion first moves the checkpoint out of the listing, so one that stops
// half-way never leaves a half-deleted checkpoint that still lists.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_key.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/checkpoint_restore.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"

namespace zv::backups {

std::vector<BackupID> PruneCheckpointsLocked(int keep_last, bool release_rollback_source,
                                             const std::vector<BackupID>& keep, bool dry_run,
                                             Error* err) {
  *err = {};
  auto list = ListCheckpoints();
  if (!list.ok()) {
    *err = list.error();
    return {};
  }
  std::set<std::string> guarded;  // the protected set
  if (!release_rollback_source) {
    int source = RollbackSourceIndex(*list, /*skip_released=*/true);
    if (source >= 0) guarded.insert((*list)[source].ID);
  }
  for (const CheckpointManifest& m : *list)
    if (m.Purpose == "pre-rollback" && !IsCheckpointReleased(m.ID)) {
      guarded.insert(m.ID);
      break;
    }
  std::set<std::string> kept_ids(keep.begin(), keep.end());
  std::set<std::string> flagged;
  for (const CheckpointManifest& m : *list)
    if (m.Protected) flagged.insert(m.ID);
  // Kept ids that neither their manifest nor the protected set keep use up
  // the budget first.
  int count = 0;
  for (const std::string& id : kept_ids)
    if (!flagged.count(id) && !guarded.count(id)) ++count;
  int budget = keep_last >= 1 ? keep_last : 1;
  std::vector<BackupID> candidates;
  for (const CheckpointManifest& m : *list) {
    if (m.Protected || kept_ids.count(m.ID) || guarded.count(m.ID)) continue;
    if (count < budget) {
      ++count;
      continue;
    }
    candidates.push_back(m.ID);
  }
  if (dry_run) return candidates;
  std::vector<BackupID> deleted;
  std::vector<Error> failures;
  for (const BackupID& id : candidates) {
    if (Error e = DeleteCheckpoint(id))
      failures.push_back(std::move(e));
    else
      deleted.push_back(id);
  }
  *err = JoinErrors(std::move(failures));
  return deleted;
}

Error PruneCheckpoints(const ctx::Context& ctx, int keep_last, bool release_rollback_source,
                       const std::vector<BackupID>& keep, bool dry_run,
                       std::vector<BackupID>* deleted) {
  deleted->clear();
  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireCheckpointLock(ctx));
  // What an earlier create or prune left when it was stopped goes first, so
  // a prune finishes a deletion that died half-way.
  if (!dry_run) {
    if (auto root = CheckpointsRoot(); root.ok()) ReconcileCheckpointStages(*root);
  }
  Error err;
  *deleted = PruneCheckpointsLocked(keep_last, release_rollback_source, keep, dry_run, &err);
  (void)lock.Unlock();
  return err;
}

Error DeleteCheckpoint(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(std::string dir, CheckpointDir(id));
  std::string parent = pathx::Dir(dir);
  std::string tomb = pathx::Join({parent, ".pruning-" + std::string(id)});
  // A tombstone of an earlier interrupted deletion would block the move.
  if (Error e = RemoveAll(tomb)) return e;
  if (::rename(dir.c_str(), tomb.c_str()) != 0) {
    int code = errno;
    if (code == ENOENT) return {};
    return fsutil::NewLinkError("rename", dir, tomb, fsutil::Errno(code));
  }
  ZV_TRY_STATUS(fault::Hit(kCheckpointTombstonedPoint));
  RemoveCheckpointKey(id);
  ZV_TRY_STATUS(fault::Hit(kCheckpointKeyRemovedPoint));
  (void)RemoveAll(pathx::Join({parent, ".restore-" + std::string(id)}));
  return RemoveAll(tomb);
}

}  // namespace zv::backups
