// Retention: old snapshots go by count and age, never a protected one, one
// the caller names or one taken earlier in the same command run.
//
// Removal is crash-safe: a snapshot is first renamed to ".pruning-<id>"
// under the store's lock, so it leaves listings at once, and only then
// deleted. Every prune (dry runs too) first removes such tombstones, folders
// named like a snapshot but without a manifest, and the staging folders of
// captures whose process ended.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/store.h"

namespace zv::backups {

struct PruneResult {
  std::vector<BackupID> removed;  // oldest first (for a dry run: would go)
  Error err;                      // every failure met, joined
};

// keep_last 0 and no age limit: nothing at all happens.
PruneResult Prune(const ctx::Context& ctx, int keep_last, std::chrono::nanoseconds older_than,
                  const std::vector<BackupID>& keep_ids, bool dry_run);

// backups.keep_last of <home>/config.yaml; 20 when absent, unreadable or
// negative; 0 switches the automatic prune off.
int ResolveAutoPruneKeepLast();
// Runs the automatic prune after a commit; a failure is only a warning line
// on standard error.
void TriggerAutoPruneAfterSnapshot(const ctx::Context& ctx, const std::vector<BackupID>& keep);

// The snapshots taken during one command run; the automatic prune keeps them.
struct RunRetention {
  mutable std::mutex mu;
  mutable std::vector<BackupID> ids;
};
// A context that carries a run retention set (the given one when it has one).
ctx::Context WithRunRetention(const ctx::Context& ctx);
// The ids the automatic prune after committing id must keep: id, the extra
// ids, and every id of this run (id is added to the run's set).
std::vector<BackupID> RetainForAutoPrune(const ctx::Context& ctx, const BackupID& id,
                                         const std::vector<BackupID>& extra);

// Removes leftovers in the backups root: tombstones, folders named like a
// snapshot without a manifest, and staging folders of ended captures.
Error ReconcileOrphans(const std::string& root);

// Named fault points of a prune.
inline constexpr const char* kPruneAfterTombstonePoint = "backups.prune.after-tombstone";
inline constexpr const char* kPruneBetweenRemovalsPoint = "backups.prune.between-removals";

}  // namespace zv::backups
