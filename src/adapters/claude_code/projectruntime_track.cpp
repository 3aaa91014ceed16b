/*
 * Runs a caller's step under the shared leaf tracking. Two of the wrappers supply the rule that
 * decides whether a file's new content is the step's own work: for a written file the rule
 * compares bytes with the snapshot's post-image, for registries it replays the prune in memory.
 * What the registry rule needs from before the step is gathered before tracking starts. With no
 * plan, the step runs untracked.
 */
#include "adapters/claude_code/projectruntime_track.h"

#include <map>
#include <optional>

#include "adapters/claude_code/projectruntime_cleanup.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/tombstone.h"
#include "base/pathx/pathx.h"

namespace zv::claude_code {

namespace {

// The pointer is borrowed from the plan's boundary, so it must not be used once that boundary is
// gone.
const fsutil::Root* PlanRoot(const ProjectRuntimeRestorePlan* plan) {
  return plan != nullptr && plan->boundary != nullptr ? &plan->boundary->RootHandle() : nullptr;
}

}  // namespace

Status TrackWrittenStep(ProjectRuntimeRestorePlan* plan, const ActivationFileSnapshot* snap,
                        const ProjectRuntimeStep& step) {
  const fsutil::Root* root = PlanRoot(plan);
  if (root == nullptr || snap == nullptr) return step();
  ZV_ASSIGN_OR_RETURN(std::string rel, plan->boundary->Rel(snap->path));
  // Holds the snapshot by pointer, so a post-image that the step records while it runs is visible
  // here. A post-image that says the file is absent is not accepted.
  auto accept = [snap](size_t, const ProjectRuntimeLeafCapture&,
                       const ProjectRuntimeLeafCapture& now) {
    return snap->postimageSet && snap->postimage.exists && now.IsFile() &&
           now.state.data == snap->postimage.data;
  };
  return TrackProjectRuntimeLeaves(root, plan->leaves, {rel}, step, accept);
}

Status TrackRegistryPrune(ProjectRuntimeRestorePlan* plan,
                          const std::vector<ProjectRuntimeRegistryPrune>& prunes,
                          const ProjectRuntimeStep& step) {
  if (plan == nullptr) return step();
  const fsutil::Root* root = PlanRoot(plan);
  std::map<std::string, const ProjectRegistryMutation*> mutations;
  std::vector<std::string> rels;
  for (const ProjectRuntimeRegistryPrune& p : prunes) {
    // Points into prunes, which must therefore outlive the tracking call.
    mutations[RuntimeOwnedRelKey(p.rel)] = &p.mutate;
    rels.push_back(p.rel);
  }
  // An interrupted earlier prune leaves the document's old content under its
  // tombstone name; the registry settling puts it back before pruning.
  std::map<std::string, ProjectRuntimeLeafCapture> tombstones;
  if (root != nullptr) {
    for (const ProjectRuntimeRegistryPrune& p : prunes) {
      const std::string clean = pathx::Clean(p.rel);
      const std::string tomb =
          pathx::Join({pathx::Dir(clean), ProjectRuntimeTombstoneName(pathx::Base(clean))});
      // Must be read before the step, which may consume the tombstone. A failed capture only means
      // this document has no fallback baseline.
      auto cap = CaptureProjectRuntimeLeaf(*root, tomb);
      if (cap.ok() && cap->IsFile()) tombstones[RuntimeOwnedRelKey(p.rel)] = std::move(*cap);
    }
  }
  auto accept = [&](size_t i, const ProjectRuntimeLeafCapture& before,
                    const ProjectRuntimeLeafCapture& now) {
    const std::string key = RuntimeOwnedRelKey(plan->leaves[i].rel);
    const ProjectRuntimeLeafCapture* baseline = &before;
    auto t = tombstones.find(key);
    // A document that existed before the step is judged by its own content, even when a tombstone
    // lies beside it.
    if (t != tombstones.end() && !before.exists) baseline = &t->second;
    auto m = mutations.find(key);
    if (m == mutations.end() || !baseline->IsFile() || !now.IsFile()) return false;
    auto post = PruneRegistryDocument(plan->leaves[i].rel, baseline->state.data, *m->second);
    return post.ok() && post->changed && !post->remove && now.state.data == post->bytes;
  };
  return TrackProjectRuntimeLeaves(root, plan->leaves, rels, step, accept);
}

Status TrackPlanExternalProviderStep(ProjectRuntimeRestorePlan* plan,
                                     const ProjectRuntimeStep& step) {
  if (plan == nullptr) return step();
  return TrackExternalProviderStep(PlanRoot(plan), plan->leaves, plan->entries, step);
}

}  // namespace zv::claude_code
