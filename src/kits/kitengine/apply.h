// The second half of an install run: every target prepared, then applied
// inside one emit transaction, the receipts recorded, and the transaction
// committed or, on any failure, rolled back so that no runtime file, record
// or project configuration is left half-written.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/hookrefs/effective.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/rebuildplan.h"
#include "install/installtxn/routepaths.h"
#include "install/installtxn/routes.h"
#include "kits/kitagentmodels/kitagentmodels.h"
#include "kits/kitengine/nativeboundary.h"
#include "kits/kitengine/refreshstate.h"
#include "kits/kitprovenance/kitprovenance.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitloader {
struct Kit;
}

namespace zv::kitengine {

// One target with its emitter, its route and what the emitter prepared.
struct PreparedTarget {
  std::string target;
  std::shared_ptr<framework::Emitter> emitter;
  installtxn::InstallTargetRoute route;
  std::unique_ptr<framework::PreparedEmission> prepared;
};

// Where one run delivers, settled once from the request at the start of the
// run (PlanInstallRoutes) and only read after: every later step, the
// delivery-mode switch among them, takes these values instead of working
// them out again from the request.
struct InstallRoutePlan {
  runtimeinfo::Destination Destination = runtimeinfo::Destination::kNone;
  std::string Mode;  // "install" or "build"
  std::vector<installtxn::InstallTargetRoute> Routes;
  std::vector<std::string> Dirs;  // the routes' effective folders, in order
};

// The destination, then the output base for it, each target's route and the
// routes' effective folders.
Result<InstallRoutePlan> PlanInstallRoutes(const InstallRequest& p,
                                           const kitengine::EmitterLookup& lookup);

// What the first half of the run settled, handed to the apply stage.
struct InstallPlan {
  InstallPlan() = default;
  explicit InstallPlan(InstallRoutePlan routes) : where(std::move(routes)) {}
  const InstallRoutePlan where;  // NOLINT(readability-identifier-naming)
  std::shared_ptr<const kitloader::Kit> kit;
  std::shared_ptr<const kitsource::Source> source;
  std::string home;  // the product home holding the transaction journal
  // The kit's effective hook manifest, handed to every emitter as prepared.
  hookrefs::EffectiveManifest hooks;
  // Where the kit tree came from, recorded in every install manifest: a
  // remote install's record is its channel receipt.
  kitprovenance::Provenance provenance;
  // What the registry said about the release, shown with the report.
  std::vector<std::string> sourceNotices;
  // The content keys the user disabled and the agent_models configuration,
  // handed to every emitter, and the agent model state the emitters compare
  // against; the emissions' agents are recorded into it once committed.
  kitagentmodels::DisabledKeys disabledKeys;
  kitagentmodels::ModelOverrides modelOverrides;
  kitagentmodels::InstallAgentModels agentModels;
  // Warnings and notices gathered before the targets were prepared.
  std::vector<std::string> warnings;
  std::vector<std::string> notices;
  // The folders whose native ownership record this run rebuilds; empty
  // for an ordinary install.
  installtxn::OwnershipRebuildPlan ownershipRebuild;
  // A forced run's view of what the earlier install recorded, per
  // effective folder.
  std::map<std::string, kitengine::ForceRefreshState> priorStates;
  // A fresh reset's unreadable earlier records, per effective folder: a
  // folder an ownership risk of the plan covers is reset all the same.
  std::map<std::string, Error> freshHeldLoadErrors;
  // What a forced run may delete outside its lifecycle folders.
  std::optional<kitengine::NativeRuntimeBoundary> boundary;
  // The skills this run installs (the kit above is already narrowed to
  // them): the mode, the names in export order and how many the kit had.
  std::string selectionMode = "all";
  std::vector<std::string> selectedSkills;
  int64_t skillsAvailable = 0;
  // The root/alias paths of skills handed over to a personal overlay in
  // the skill store, which this run leaves to the overlay.
  std::set<std::string> handedOverSkills;
  // The skill alias entries a typed --force overwrites although their
  // records say the user changed them; snapshotted before anything else.
  std::vector<std::string> aliasOverwrites;
};

// The hook events (sorted, blank ones dropped) and the number of hook
// scripts an install of the manifest registers; none without a manifest.
std::pair<std::vector<std::string>, int> SummarizeEffectiveHooks(
    const hookrefs::DocumentPtr& document);

// Replaceable points of the run, for callers and tests that must stop an
// install at a known stage. A checkpoint receives the point's name
// ("after-ownership-quarantine", "after-emit", "before-record"); the pre-commit hook is asked right before
// the commit. An error from either fails the run, which rolls back. Each
// setter returns the hook it replaced; an empty hook answers success.
using InstallCheckpointHook = std::function<Error(std::string_view point)>;
using InstallPreCommitHook = std::function<Error()>;
InstallCheckpointHook SetInstallCheckpointHook(InstallCheckpointHook hook);
InstallPreCommitHook SetInstallPreCommitHook(InstallPreCommitHook hook);

// The recovery snapshot a failed install had already taken: a failed run
// carries it (errors::As) so the caller can tell the user how to get the
// old files back.
struct InstallSnapshotRecovery {
  std::string ForceSnapshot;
  bool ForceSnapshotRestoreInScope = false;
  std::string ForceSnapshotDataDir;
};

// What the install transaction needs of the runtimes, filled from the Claude
// Code adapter and the registered emitters (the Codex paths are left to the
// caller that needs them).
installtxn::EmitPathServices InstallEmitPathServices(const kitengine::EmitterLookup& lookup);

// The route resolution's view of the product, Claude and Pi homes and of the
// registered emitters.
installtxn::RouteServices InstallRouteServices(const kitengine::EmitterLookup& lookup);

// The registry source request of a remote install run.
kitprovenance::SourceRequest RemoteSourceRequest(const InstallRequest& p);

// The stage text shown before a target is written.
std::string InstallProgressWritingTarget(std::string_view target);

// Prepares every target in target order; nothing is written. A target
// whose skills a personal overlay took over in the skill store is prepared
// again without them, and the plan records them with a notice.
Result<std::vector<PreparedTarget>> PrepareTargets(const ctx::Context& ctx, const InstallRequest& p,
                                                   InstallPlan& plan,
                                                   const kitengine::EmitterLookup& lookup);

// Snapshots, opens the transaction, applies every prepared target, records
// the install manifests, scaffolds the project configuration and commits.
// On failure everything the transaction observed is rolled back before the
// error is returned.
Result<InstallOutcome> ApplyPreparedTargets(const ctx::Context& ctx, const InstallRequest& p,
                                       const InstallPlan& plan,
                                       std::vector<PreparedTarget>& targets,
                                       const kitengine::EmitterLookup& lookup);

}  // namespace zv::kitengine
