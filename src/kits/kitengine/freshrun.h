// The fresh reset inside the locked install run: the plan made again with
// its inventory, acceptance checked again, the recovery snapshots, and,
// after the emission and the forced-refresh reconcile, the sweep of the
// reset root and the result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/fresh.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/presnapshots.h"
#include "kits/kitengine/refreshstate.h"

namespace zv::kitengine {

struct FreshRun {
  FreshPlan plan;
  std::string token;
  std::vector<installtxn::FreshSnapshotTaken> snapshots;
  bool unverified = false;
  std::vector<std::string> warnings;

  std::vector<installtxn::RecoverySnapshot> Records() const;
};

// Plans again under the lock, refuses an output root over the reset root,
// re-checks acceptance, lets only the unreadable records an ownership risk
// covers pass (held: per effective folder), and takes the snapshots (with
// the skill aliases the run overwrites). Every refusal is marked as one
// before any write.
Result<FreshRun> BeginFreshReset(const ctx::Context& ctx, const InstallRequest& p,
                                 const std::vector<installtxn::InstallTargetRoute>& routes,
                                 const std::vector<std::string>& dirs,
                                 const std::map<std::string, kitengine::ForceRefreshState>& prior,
                                 const std::map<std::string, Error>& held,
                                 const std::vector<std::string>& output_roots,
                                 const std::vector<std::string>& aliases);

// The rows of a fresh reset's targets that take steps of their own around
// its removals: those keeping records of the files installed into them.
using FreshRuntimeSteps = std::vector<const framework::InstallRecordsCapability*>;
FreshRuntimeSteps FreshRuntimeStepsOf(const std::vector<std::string>& targets);

// The before-removal step of a fresh reset: each row's own records of the
// file go first (a Codex agent file's [agents.<name>] table), then the file
// is journaled (unless journal is off: a folder the transaction captured
// whole holds it). A registration behind a link keeps the file
// (KeepStalePathError).
Error PrepareFreshRemoval(installtxn::EmitTransaction* tx, const std::string& path,
                          const FreshRuntimeSteps& steps, std::vector<std::string>& notices,
                          std::vector<std::string>& warnings, bool journal = true);

// What the sweep needs of the run once every adapter applied and the
// reconcile ran.
struct FreshSweepInput {
  std::map<std::string, std::vector<std::string>> written;  // per effective folder
  std::vector<std::string> preserved;
  std::vector<std::string> native;
  std::vector<std::string> reconcileRemoved;
  std::vector<std::string> reconcileRemovedModified;
  std::vector<std::string> adapterRemoved;
  std::vector<std::string> outputRoots;
};

// Sweeps the reset root, prunes the records the removals left dangling
// (the Codex agent tables), and builds the result.
Result<FreshResetResult> FinishFreshReset(FreshRun& run, const FreshSweepInput& in,
                                          installtxn::EmitTransaction* tx,
                                          const FreshRuntimeSteps& steps,
                                          std::vector<std::string>& notices,
                                          std::vector<std::string>& warnings);

}  // namespace zv::kitengine
