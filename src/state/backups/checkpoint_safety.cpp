// The restore-safety checkpoint: a checkpoint of exactly the live paths a
// restore is about to overwrite or remove, refused when it does not hold
// them all.
#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_restore.h"

namespace zv::backups {

std::vector<std::string> UncoveredTargets(const CheckpointManifest& m,
                                          const std::vector<RestoreTarget>& targets) {
  std::set<std::string> coverage = CheckpointCoverage(m);
  std::vector<std::string> out;
  for (const RestoreTarget& t : targets)
    if (!coverage.count(SafetyPathKey(t.abs))) out.push_back(t.root + "/" + t.rel);
  std::sort(out.begin(), out.end());
  return out;
}

Result<json::Value> CaptureRestoreSafetyCheckpoint(const ctx::Context& ctx, std::string_view id,
                                                   const CheckpointRestoreOptions& restore,
                                                   const CheckpointOptions& safety) {
  ZV_ASSIGN_OR_RETURN(CheckpointManifest restored, ReadCheckpointManifest(id));
  CheckpointRestoreOptions plan_opts = restore;
  plan_opts.DryRun = true;
  plan_opts.RemoveExtras = true;
  CheckpointRestoreResult plan;
  ZV_TRY_STATUS(RestoreCheckpoint(ctx, id, plan_opts, &plan));

  CheckpointOptions opts = safety;
  if (restored.Scope == "full") opts.Full = true;
  for (const CheckpointRoot& r : restored.Roots)
    if (r.Kind == "project") opts.Projects.push_back(r.Abs);
  for (const RestoreTarget& t : plan.affected) opts.WriteSet.push_back(t.abs);
  // Writes into lean exclusions widen the checkpoint instead of refusing it.
  opts.StrictWriteSet = false;
  // The retention after creation must not take the checkpoint being restored.
  opts.Keep.push_back(std::string(id));
  ZV_ASSIGN_OR_RETURN(json::Value receipt, CreateCheckpoint(ctx, opts));

  std::string new_id = receipt.GetString("id");
  ZV_ASSIGN_OR_RETURN(CheckpointManifest made, ReadCheckpointManifest(new_id));
  std::vector<std::string> missing = UncoveredTargets(made, plan.affected);
  if (missing.empty()) return receipt;
  // Deletion needs the checkpoint lock the creation has released again.
  if (auto lock = AcquireCheckpointLock(ctx); lock.ok()) {
    (void)DeleteCheckpoint(new_id);
    (void)lock->Unlock();
  }
  std::vector<std::string> first(missing.begin(),
                                 missing.begin() + std::min<size_t>(missing.size(), 5));
  return NewCheckpointError(
      "checkpoint.safety_incomplete",
      Errorf("backups: the safety checkpoint does not cover {} path(s) the restore of {} would "
             "change: {}",
             missing.size(), std::string(id), strutil::Join(first, ", ")),
      {"Nothing was restored. Make those paths readable (or move them aside), then retry."});
}

}  // namespace zv::backups
