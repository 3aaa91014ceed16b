/*
 * Collects owned writes so that one receipt save covers a whole group of files. Add checks and
 * stages a write and queues it; Flush merges the queued records into the receipt, saves it, and
 * only then lands the files in the order they were added. A group below the threshold stays
 * queued, so the caller must finish with Flush.
 */
#include "adapters/opencode/batch.h"

#include <algorithm>
#include <utility>

#include "adapters/adapter/marker.h"
#include "base/pathx/pathx.h"

namespace zv::opencode {
namespace {

constexpr size_t kMaxGroup = 64;

}  // namespace

std::string GroupDestKey(const std::string& path) { return adapter::CollisionKey(path); }

GroupedWrites::GroupedWrites(const ctx::Context& ctx, WritePolicy& wp, const WriteSteps& steps)
    : ctx_(ctx), wp_(wp), steps_(steps) {}

Error GroupedWrites::Add(OwnedWrite w) {
  auto safe = SafeDestination(wp_.member, w.anchor, w.root, w.relPath);
  if (!safe.ok()) {
    // Earlier writes still land before this one's error is returned; a flush error takes its
    // place.
    if (Error e = Flush()) return e;
    return safe.error();
  }
  const std::string dest = pathx::Clean(*safe);
  std::string key = GroupDestKey(dest);
  // A repeated destination ends the current group, so no group holds two writes to one key.
  if (keys_.count(key) != 0) {
    if (Error e = Flush()) return e;
  }
  auto staged = steps_.stage(wp_, dest, w);
  if (!staged.ok()) {
    if (Error e = Flush()) return e;
    return staged.error();
  }
  keys_.insert(std::move(key));
  if (!staged->has_value()) return {};
  staged_.push_back(std::move(**staged));
  if (staged_.size() < threshold_) return {};
  // Groups grow as the run goes on: a threshold of 16 would become 32, then 64, and stay there.
  threshold_ = std::min(threshold_ * 2, kMaxGroup);
  return Flush();
}

Error GroupedWrites::Flush() {
  keys_.clear();
  if (staged_.empty()) return {};
  std::vector<StagedWrite> group = std::move(staged_);
  staged_.clear();
  for (const StagedWrite& s : group) wp_.MergeIntoReceipt(s.pending);
  if (Error e = wp_.SaveReceipt(ctx_)) return steps_.saveFailed(group, e);
  for (const StagedWrite& s : group) {
    if (Error e = steps_.land(ctx_, wp_, s)) return e;
  }
  return {};
}

}  // namespace zv::opencode
