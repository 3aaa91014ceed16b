/*
 * Runs the two halves of a reset that sit on either side of the emission. BeginFreshReset plans
 * again, compares that plan with what the user accepted, works out which folders and files need a
 * recovery copy and takes the snapshots. FinishFreshReset takes the lists of what was written and
 * already removed, sweeps the leftover files through the open transaction and builds the result. A
 * FreshRun carries the plan with its inventory, the token, the snapshots and the unverified flag
 * from the first half to the second, so the second needs a run that the first returned without
 * error.
 */
#include "kits/kitengine/freshrun.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "adapters/framework/runtimes.h"
#include "base/pathx/pathx.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/ownership.h"
#include "install/installtxn/presnapshots.h"
#include "install/installtxn/routes.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/legacyskills.h"
#include "kits/kitengine/reconcile.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

std::vector<installtxn::RecoverySnapshot> FreshRun::Records() const {
  std::vector<installtxn::RecoverySnapshot> out;
  for (const auto& s : snapshots) out.push_back(s.record);
  return out;
}

namespace {

// Acceptance again, on the plan made under the lock: the token still names
// exactly these risks, or every risk is within the accepted set (a file
// fewer is fine, a new one is not), or the user confirms again.
Error RecheckAcceptance(const InstallRequest& p, FreshRun& run, const std::string& reason) {
  // The token is tried first because it may also accept an unverified snapshot; leaving it
  // untouched keeps that consent for the later check in BeginFreshReset.
  const FreshAcceptance acc = FreshRisksAccepted(run.token, run.plan);
  if (acc.accepted) return {};
  if (FreshRisksWithin(run.plan.Risks, p.freshAcceptedRisks)) {
    // The old token names the earlier risk set, so it is replaced by one computed from the new
    // plan. Example: files a and b were accepted and only a is left, so the set is covered but its
    // token differs.
    run.token = FreshRiskToken(run.plan.Risks);
    // Consent to an unverified snapshot is carried over only if the accepted set held that risk
    // too. Without this step BeginFreshReset would ask again for something already accepted.
    if (FreshRisksWithin({FreshSnapshotRisk(run.plan)}, p.freshAcceptedRisks))
      run.token = FreshRiskToken(WithFreshSnapshotRisk(run.plan));
    return {};
  }
  // With no callback there is nobody to ask, so the plan itself travels in the error and the
  // caller can show it; the command code is 3.
  if (!p.confirmFreshRisks) {
    return kitengine::MarkInstallNotAttempted(
        kitengine::CommandError(3, FreshPlanRequiredError(run.plan, reason)));
  }
  if (Error e = p.confirmFreshRisks(run.plan, reason)) return kitengine::MarkInstallNotAttempted(e);
  // This token covers the plan's own risks and not the snapshot risk, which is asked about
  // separately if verification fails.
  run.token = FreshRiskToken(run.plan.Risks);
  return {};
}

// The recorded native files of the earlier installs that no snapshotted
// folder holds, with the file that registers each with its runtime (the
// config.toml of a Codex agent file).
std::vector<std::string> OutsideRecordedFiles(
    const std::map<std::string, kitengine::ForceRefreshState>& prior,
    const std::vector<std::string>& folders) {
  // May hold duplicates: two agent files registered in the same config.toml add that config twice.
  // The caller sorts and de-duplicates the list.
  std::vector<std::string> out;
  auto regular = [](const std::string& p) {
    auto fi = fsutil::Lstat(p);
    return fi.ok() && fi->IsRegular() && !fi->IsSymlink();
  };
  // Collected from every known runtime, not just this run's targets, since the function sees only
  // paths and cannot tell which runtime a recorded file belongs to.
  std::vector<std::string (*)(const std::string&)> registrations;
  for (const framework::Runtime& rt : framework::Runtimes())
    if (const auto* records = framework::BehaviourOf(rt.info.id).install_records)
      registrations.push_back(records->RegistrationOf);
  for (const auto& [dir, st] : prior) {
    for (const std::string& raw : st.nativePaths) {
      const std::string p = pathx::Clean(raw);
      // Recorded paths that are missing, are symlinks or are not regular files are passed over
      // without an error, and so are those a snapshotted folder already covers.
      if (installtxn::PathAuthorizedByMutationRoots(p, folders) || !regular(p)) continue;
      out.push_back(p);
      for (const auto registration : registrations) {
        const std::string config = registration(p);
        if (config.empty()) continue;
        if (!installtxn::PathAuthorizedByMutationRoots(config, folders) && regular(config))
          out.push_back(config);
      }
    }
  }
  return out;
}

}  // namespace

// The order matters: plan, acceptance, unreadable install states, then snapshots. A refusal in the
// first three steps comes before any recovery copy is made. Errors are marked as not attempted,
// apart from the one for a held folder, which carries its own route.
Result<FreshRun> BeginFreshReset(const ctx::Context& ctx, const InstallRequest& p,
                                 const std::vector<installtxn::InstallTargetRoute>& routes,
                                 const std::vector<std::string>& dirs,
                                 const std::map<std::string, kitengine::ForceRefreshState>& prior,
                                 const std::map<std::string, Error>& held,
                                 const std::vector<std::string>& output_roots,
                                 const std::vector<std::string>& aliases) {
  FreshRun run;
  // The inventory is kept because the sweep and FinishFreshReset both compare against it. The
  // confirmed inventory spares hashing files again that have not changed since the user saw the
  // plan.
  auto planned = PlanFreshReset(p.kitName, routes, true, p.freshConfirmedInventory.get());
  if (!planned.ok()) return kitengine::MarkInstallNotAttempted(planned.error());
  run.plan = std::move(planned).value();
  if (Error e = RefuseFreshOutputRootOverlap(output_roots, run.plan))
    return kitengine::MarkInstallNotAttempted(e);
  run.token = p.freshAcceptedRiskToken;
  if (Error e = RecheckAcceptance(p, run, "risks-changed")) return e;
  // A folder whose recorded state failed to load may go on only if the plan lists it as an
  // ownership risk, because acceptance was checked just above. The first other one ends the run.
  for (const auto& [dir, err] : held) {
    if (FreshOwnershipRisk(dir, run.plan)) continue;
    return installtxn::WithRebuildOwnershipRoute("init: --force: load recorded install state: ",
                                                 err, p.kitName,
                                                 installtxn::TargetForEffectiveDir(routes, dir),
                                                 p.global);
  }

  if (p.progress) p.progress("Saving recovery snapshot");
  // Folders are gathered first, since each later file or folder is added only if the list so far
  // does not already cover it.
  std::vector<std::string> folders, files;
  for (const std::string& d : dirs) folders.push_back(pathx::Clean(d));
  for (const std::string& o : output_roots) {
    if (installtxn::IsFileTarget(o)) files.push_back(pathx::Clean(o));
    else folders.push_back(pathx::Clean(o));
  }
  // A user-level install also clears out older skill folders beside the
  // current ones: their roots are snapshotted here, in place of the forced
  // refresh's own snapshot of them.
  if (p.global && std::any_of(p.targets.begin(), p.targets.end(), [](const std::string& t) {
        return framework::BehaviourOf(t).clears_orphan_legacy_skills;
      })) {
    auto skill_roots = kitengine::GlobalNativeSkillRoots();
    if (!skill_roots.ok()) return kitengine::MarkInstallNotAttempted(skill_roots.error());
    for (const std::string& r : *skill_roots) folders.push_back(pathx::Clean(r));
  }
  for (const std::string& r : run.plan.ResetRoots)
    if (!installtxn::PathAuthorizedByMutationRoots(r, folders)) folders.push_back(r);
  // The skill files the user changed that the reset overwrites.
  auto aliased = SkillAliasSnapshotEntriesOf(aliases);
  if (!aliased.ok())
    return kitengine::MarkInstallNotAttempted(Errorf("init --fresh: {}", aliased.error()));
  for (const std::string& d : aliased->dirs)
    if (!installtxn::PathAuthorizedByMutationRoots(d, folders)) folders.push_back(pathx::Clean(d));
  for (std::string& f : OutsideRecordedFiles(prior, folders)) files.push_back(std::move(f));
  for (const std::string& m : run.plan.ModifiedOutsidePaths)
    if (!installtxn::PathAuthorizedByMutationRoots(m, folders)) files.push_back(m);
  for (const std::string& f : aliased->files)
    if (!installtxn::PathAuthorizedByMutationRoots(f, folders)) files.push_back(f);
  // Output files were added without a check, and folders added after them may contain them.
  // Filtering against the finished folder list avoids copying such a file twice.
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& f) {
                               return installtxn::PathAuthorizedByMutationRoots(f, folders);
                             }),
              files.end());
  files = SortedUniquePaths(std::move(files));

  auto [taken, err] = installtxn::TakeFreshSnapshots(ctx, p.kitName, folders, files);
  // Stored before the error is looked at, so a run that goes on with an unverified snapshot still
  // reports the copies it has.
  run.snapshots = std::move(taken);
  if (err && !errors::Is(err, installtxn::ErrFreshSnapshotVerification()))
    return kitengine::MarkInstallNotAttempted(err);
  if (err) {
    run.unverified = true;
    // The snapshot risk goes into a copy used for asking. run.plan keeps its own risks, so the
    // token check below still compares against the plan as accepted.
    FreshPlan with = run.plan;
    with.Risks = WithFreshSnapshotRisk(run.plan);
    if (!FreshRisksAccepted(run.token, run.plan).withSnapshot) {
      if (!p.confirmFreshRisks) {
        return kitengine::MarkInstallNotAttempted(kitengine::CommandError(
            3, FreshPlanRequiredError(with, std::string(kFreshSnapshotUnverified))));
      }
      if (Error e = p.confirmFreshRisks(with, std::string(kFreshSnapshotUnverified)))
        return kitengine::MarkInstallNotAttempted(e);
    }
    run.warnings.push_back("init --fresh: proceeding without a verified recovery snapshot, as "
                           "accepted (" +
                           err.Message() + ")");
  }
  return run;
}

namespace {

// Lets a runtime capability edit shared files through the transaction: prepare comes before the
// write and record after it, with the written data and mode. The callbacks hold the bare tx
// pointer, so they must not outlive the transaction.
framework::ExactMutations ExactPair(installtxn::EmitTransaction* tx) {
  framework::ExactMutations cb;
  cb.prepare = [tx](const std::string& f) { return tx->PrepareExactMutation(f); };
  cb.record = [tx](const std::string& f, const std::string& data, uint32_t mode) {
    return tx->RegisterExactWrite(f, data, mode);
  };
  return cb;
}

}  // namespace

// Keeps the order of targets and skips those without install records. The pointers are borrowed
// from the runtime behaviours, not owned.
FreshRuntimeSteps FreshRuntimeStepsOf(const std::vector<std::string>& targets) {
  FreshRuntimeSteps out;
  for (const std::string& t : targets) {
    if (const auto* records = framework::BehaviourOf(t).install_records) out.push_back(records);
  }
  return out;
}

// Runtime steps run before the path itself is journaled, and the first error or kept link stops
// the removal. Notices and warnings gathered up to then stay in the caller's lists. With journal
// false only the path's own entry is left out; edits by the steps still go through the
// transaction.
Error PrepareFreshRemoval(installtxn::EmitTransaction* tx, const std::string& path,
                          const FreshRuntimeSteps& steps, std::vector<std::string>& notices,
                          std::vector<std::string>& warnings, bool journal) {
  for (const framework::InstallRecordsCapability* records : steps) {
    auto r = records->BeforeFreshRemoval(path, ExactPair(tx));
    if (!r.ok()) return r.error();
    if (!r->linkedKept.empty()) return kitengine::KeepStalePathError(r->linkedKept);
    if (!r->notice.empty()) notices.push_back(r->notice);
    if (!r->warning.empty()) warnings.push_back(r->warning);
  }
  if (!journal) return {};
  // A removal: after a kill the file comes back only while it is gone.
  const installtxn::FileImage gone = installtxn::AbsentImage(path);
  return tx->PrepareExactMutation(path, &gone);
}

Result<FreshResetResult> FinishFreshReset(FreshRun& run, const FreshSweepInput& in,
                                          installtxn::EmitTransaction* tx,
                                          const FreshRuntimeSteps& steps,
                                          std::vector<std::string>& notices,
                                          std::vector<std::string>& warnings) {
  // Files the transaction journaled as they stood before the run (shared
  // files an adapter rewrote in place) are not the sweep's to take.
  std::vector<std::string> preexisting;
  // A path that the transaction wrote and the inventory also lists existed when the plan was made,
  // so it joins the keep set. Files the emission newly created are not in the inventory and do not
  // count here.
  if (run.plan.inventory) {
    for (const std::string& path : tx->PostimagePaths())
      if (run.plan.inventory->count(pathx::Clean(path))) preexisting.push_back(path);
  }
  const FreshSweepKeep keep =
      FreshSweepKeepPaths(in.preserved, in.native, preexisting, in.outputRoots);
  // A reset root the transaction captured whole when it opened is put back
  // from that copy on a rollback: its files need no copy of their own each
  // (thousands of them would each cost a journal write and a flush).
  bool captured = true;
  // One root outside the captured folders switches the shortcut off for all. Example: with roots A
  // and B and a preimage of A only, captured ends false and candidates under A are journaled too.
  for (const std::string& r : run.plan.ResetRoots) {
    bool in = false;
    for (const auto& pre : tx->Preimages())
      in = in || pre->target == pathx::Clean(r) || installtxn::PathWithinRoot(pathx::Clean(r), pre->target);
    captured = captured && in;
  }
  FreshPathCallback prepare = [&](const std::string& path) {
    return PrepareFreshRemoval(tx, path, steps, notices, warnings);
  };
  FreshPathCallback record = [tx](const std::string& path) {
    return tx->RegisterExactRemoval(path);
  };
  // Pairs each path with an absent image, the same expected outcome PrepareFreshRemoval gives for
  // a single path, so batch and single entries agree.
  FreshBatchCallback prepare_all = [tx](const std::vector<std::string>& paths) {
    std::map<std::string, installtxn::FileImage> gone;
    for (const std::string& p : paths) gone.emplace(p, installtxn::AbsentImage(p));
    return tx->PrepareObservedMutations(paths, &gone);
  };
  if (captured) {
    // The runtime steps still have to run for each file, as they may change files outside the
    // captured root; only the file's own journal entry is dropped.
    prepare = [&](const std::string& path) {
      return PrepareFreshRemoval(tx, path, steps, notices, warnings, false);
    };
    record = [tx](const std::string& path) {
      tx->NoteMissingRemoval(path);
      return Error();
    };
    prepare_all = nullptr;
  }
  auto [swept, err] = SweepFreshResetRoots(in.written, keep, prepare, record, run.plan, prepare_all);
  if (err) return err;
  // Files the adapters removed themselves never reach the sweep, so they are sorted into the two
  // result lists here. Swept files all count as unrecorded.
  auto [unrecorded, modified] = ClassifyFreshRemoved(run.plan, in.adapterRemoved);
  std::vector<std::string> removed_unrecorded = swept;
  removed_unrecorded.insert(removed_unrecorded.end(), unrecorded.begin(), unrecorded.end());
  removed_unrecorded = SortedUniquePaths(std::move(removed_unrecorded));
  std::vector<std::string> removed_modified = in.reconcileRemovedModified;
  removed_modified.insert(removed_modified.end(), modified.begin(), modified.end());

  // Runs only after the sweep has succeeded, because the capabilities need the list of paths that
  // are really gone. An error here ends the reset without a result.
  for (const framework::InstallRecordsCapability* records : steps) {
    std::vector<std::string> all = in.reconcileRemoved;
    all.insert(all.end(), removed_unrecorded.begin(), removed_unrecorded.end());
    auto pruned = records->AfterFreshRemovals(all, ExactPair(tx));
    if (!pruned.ok()) return pruned.error();
    notices.insert(notices.end(), pruned->notices.begin(), pruned->notices.end());
    warnings.insert(warnings.end(), pruned->warnings.begin(), pruned->warnings.end());
  }

  FreshResetResult r;
  r.ResetRoots = run.plan.ResetRoots;
  r.NotReset = run.plan.NotReset;
  r.Snapshots = run.Records();
  // False both when nothing was snapshotted and when verification failed; Reason is set only in
  // the first case, which tells the two apart.
  r.SnapshotVerified = !run.snapshots.empty() && !run.unverified;
  r.RemovedUnrecorded = std::move(removed_unrecorded);
  r.RemovedStaleModified = SortedUniquePaths(std::move(removed_modified));
  if (run.snapshots.empty()) r.Reason = "nothing existed to reset";
  return r;
}

}  // namespace zv::kitengine
