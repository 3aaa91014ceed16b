// The deactivation's own steps over files the restore plan guards: a rewrite
// of the marketplace document or of settings.json through its snapshot, and
// the prune of the project plugin registries. After the step, a guarded file
// that now holds exactly what the step produced gets a receipt, so the
// restore accepts it as ours; anything else stays somebody else's change.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/projectruntime_leaf.h"
#include "adapters/claude_code/projectruntime_registry.h"
#include "adapters/claude_code/projectruntime_restore.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// One registry document a prune step may rewrite: its project-relative path
// and the mutation the prune applies to it.
struct ProjectRuntimeRegistryPrune {
  std::string rel;
  ProjectRegistryMutation mutate;
};

// Runs step once. Without a plan, boundary or snapshot only the step runs;
// a snapshot path the boundary cannot map fails before the step. The leaf
// gets a receipt when it is a regular file holding the post-image the step
// recorded in the snapshot.
Status TrackWrittenStep(ProjectRuntimeRestorePlan* plan, const ActivationFileSnapshot* snap,
                        const ProjectRuntimeStep& step);

// Runs step once. A document gets a receipt when it is a regular file
// holding exactly what its mutation makes of its content before the step
// (or of the tombstone an interrupted earlier prune left, when the document
// was absent).
Status TrackRegistryPrune(ProjectRuntimeRestorePlan* plan,
                          const std::vector<ProjectRuntimeRegistryPrune>& prunes,
                          const ProjectRuntimeStep& step);

// Runs step once, tracking the files the claude program changes in a
// project (see TrackExternalProviderStep). Without a plan only the step runs.
Status TrackPlanExternalProviderStep(ProjectRuntimeRestorePlan* plan,
                                     const ProjectRuntimeStep& step);

}  // namespace zv::claude_code
