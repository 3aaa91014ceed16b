/*
 * Carries a planned clean-up of legacy Codex skill folders through a replacement install, with a
 * journal on disk as its record. PrepareLegacyDirectoryTransition filters the findings, builds the
 * plan and wraps it in an object, or returns a null pointer if there is nothing to do. The caller
 * then runs Quarantine, MarkInstalling, the install itself, MarkInstalled and Commit, with
 * Rollback for failures before the install is recorded. The methods share the journal and the
 * active_ flag, and without that flag the later steps do nothing.
 */
#include "state/migrate/legacyprepared.h"

#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyquarantine.h"
#include "state/migrate/legacyreceipts.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/legacyreview.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

bool IsLegacyResidueOfInterest(const LegacyArtifact& a) {
  return a.Kind == "native-skill" && a.IdentityEvidence == "parsed_frontmatter_name" &&
         a.OwnershipEvidence == "qm_prefix_product_policy" &&
         a.MutationAuthorization == kAuthorizationOwnerPolicy;
}

// Reads from plan_, since the parameter has been moved from by now. The journal gets its own clone
// of the plan, and -1 stands for no operation in progress.
PreparedLegacyDirectoryTransition::PreparedLegacyDirectoryTransition(std::string target,
                                                                     LegacyPlan plan,
                                                                     bool refuse_unowned)
    : target_(std::move(target)), plan_(std::move(plan)), refuseUnowned_(refuse_unowned) {
  journal_.SchemaVersion = 1;
  journal_.PlanID = plan_.PlanID;
  journal_.Plan = CloneLegacyPlan(plan_);
  journal_.State = std::string(kLegacyStatePrepared);
  journal_.PendingOp = -1;
}

Error PreparedLegacyDirectoryTransition::Quarantine(const ctx::Context& ctx) {
  if (plan_.Operations.empty()) return {};
  if (Error err = ValidateLegacyReplacementClaims(plan_)) return err;
  if (refuseUnowned_)
    if (Error err = RefuseUnownedLegacyReplacementRoots(plan_)) return err;
  auto pending = FindPendingLegacyTransition(target_);
  if (!pending.ok()) return pending.error();
  // A journal left by a different plan must be recovered first. One with the same plan ID does not
  // block, so the same plan can be started again.
  if (pending->Found && pending->Journal.PlanID != plan_.PlanID)
    return Errorf("legacy transition {} requires recovery before starting {}; run zv migrate rollback",
                  pending->Journal.PlanID, plan_.PlanID);
  // If this first write fails nothing has been moved, so active_ is still false and no rollback is
  // needed.
  if (Error err = WriteLegacyTransitionJournal(target_, journal_)) return err;
  active_ = true;
  // Rolls back with a fresh context, because the failure may be a cancelled one. The caller gets
  // the original error, not the rollback's.
  auto fail = [&](Error err) {
    (void)Rollback(ctx::Context::Background());
    return err;
  };
  for (size_t i = 0; i < plan_.Operations.size(); ++i) {
    const LegacyOperation& op = plan_.Operations[i];
    if (ctx.Done()) return fail(ctx.Err() ? ctx.Err() : Error::New("context cancelled"));
    if (op.Op == kLegacyOpArchive) {
      auto a = ArchiveLegacyArtifact(plan_, op);
      if (!a.ok()) return fail(a.error());
      journal_.State = std::string(kLegacyStateArchived);
    } else if (op.Op == kLegacyOpQuarantine) {
      // The index is journaled before the directory moves, so a crash in between leaves a trace of
      // which operation was under way.
      if (Error err = WriteAheadLegacyOperation(target_, journal_, static_cast<int64_t>(i), op))
        return fail(err);
      if (Error err = QuarantineLegacyDirectory(plan_, op)) return fail(err);
      journal_.State = std::string(kLegacyStateQuarantined);
    } else {
      continue;
    }
    // Stores positions in the plan's list, so skipped operations leave gaps: with a conflict at 1,
    // the completed list could read 0, 2.
    journal_.CompletedOps.push_back(static_cast<int64_t>(i));
    journal_.PendingOp = -1;
    if (Error err = WriteLegacyTransitionJournal(target_, journal_)) return fail(err);
  }
  return {};
}

Error PreparedLegacyDirectoryTransition::MarkInstalling() {
  if (!active_) return {};
  journal_.State = std::string(kLegacyStateInstalling);
  journal_.PendingOp = -1;
  return WriteLegacyTransitionJournal(target_, journal_);
}

Error PreparedLegacyDirectoryTransition::MarkInstalled() {
  if (!active_) return {};
  // Receipts record the replacements as installed. If they cannot be captured the state stays as
  // it was, and Commit will refuse.
  auto receipts = CaptureLegacyInstallReceipts(plan_);
  if (!receipts.ok()) return receipts.error();
  journal_.InstallReceipts = *receipts;
  journal_.State = std::string(kLegacyStateInstalled);
  journal_.PendingOp = -1;
  journal_.LastError.clear();
  return WriteLegacyTransitionJournal(target_, journal_);
}

Error PreparedLegacyDirectoryTransition::Commit(const ctx::Context&) {
  if (!active_) return {};
  if (journal_.State != kLegacyStateInstalled)
    return Error::New("legacy transition: replacement install is not durably complete");
  // Checks the replacements once more before the quarantined originals are finalized. A mismatch
  // marks the journal for recovery and keeps them.
  if (Error err = VerifyLegacyInstallReceipts(journal_))
    return MarkLegacyRecoveryRequired(target_, journal_, err.Message());
  if (Error err = FinalizeLegacyQuarantines(target_, journal_)) return err;
  // Cleared before the journal is removed, so a failed removal cannot lead to a rollback of
  // finalized work.
  active_ = false;
  return RemoveLegacyTransitionJournal(target_, plan_.PlanID);
}

Error PreparedLegacyDirectoryTransition::Rollback(const ctx::Context&) {
  if (!active_) return {};
  // From the installed state on, undoing is no longer this method's job, and the call reports
  // success without changing anything.
  if (journal_.State == kLegacyStateInstalled || journal_.State == kLegacyStateFinalizePending ||
      journal_.State == kLegacyStateRecoveryRequired)
    return {};
  Error err = RollbackLegacyQuarantines(target_, journal_);
  // A failed rollback leaves the flag set, so the call can be repeated.
  if (!err) active_ = false;
  return err;
}

Result<std::unique_ptr<PreparedLegacyDirectoryTransition>> PrepareLegacyDirectoryTransition(
    const ctx::Context& ctx, const LegacyDiscovery& discovery, const std::string& home,
    const std::string& stamp, const std::string& family,
    const std::vector<std::string>& prepared_roots, bool allow_unowned) {
  using Out = std::unique_ptr<PreparedLegacyDirectoryTransition>;
  LegacyDiscovery kept;
  kept.SchemaVersion = discovery.SchemaVersion;
  for (const LegacyFinding& f : discovery.Findings) {
    if (f.Runtime != kLegacyCodex) continue;
    // Owner-policy skills of another family stop the install; other leftovers of that family are
    // ignored.
    if (f.Family != "unknown" && f.Family != family) {
      for (const LegacyArtifact& a : f.Artifacts)
        if (IsLegacyResidueOfInterest(a))
          return Errorf(
              "{}: legacy Codex {} residue conflicts with selected {} install; run zv migrate "
              "--from qm",
              ErrUnresolvedConflict(), f.Family, family);
      continue;
    }
    LegacyFinding g = f;
    g.Artifacts.clear();
    for (const LegacyArtifact& a : f.Artifacts)
      if (IsLegacyResidueOfInterest(a)) g.Artifacts.push_back(a);
    if (!g.Artifacts.empty()) kept.Findings.push_back(std::move(g));
  }
  if (kept.Findings.empty()) return Out();
  auto planned = PlanLegacyKitTransition(ctx, kept, home, stamp);
  if (!planned.ok()) return planned.error();
  LegacyPlan plan = std::move(planned).value();
  std::vector<LegacyOperation> ops;
  // Conflicts are kept next to the runnable operations so that they can be counted below. Dropping
  // them here would hide them.
  for (LegacyOperation& op : plan.Operations)
    if (op.Op == kLegacyOpArchive || op.Op == kLegacyOpQuarantine || op.Op == kLegacyOpConflict)
      ops.push_back(std::move(op));
  plan.Operations = std::move(ops);
  if (Error err = BindLegacyPreparedOutputRoots(plan, prepared_roots)) return err;
  plan.Summary = SummarizeLegacyOperations(plan.Operations);
  // Filtering and binding changed the plan, so the ID from the planner no longer fits and is
  // computed again.
  auto id = ComputeLegacyPlanID(plan.Operations);
  if (!id.ok()) return id.error();
  plan.PlanID = *id;
  if (plan.Summary.Conflict > 0)
    return Errorf("{}: selected Codex install has {} legacy transition conflict(s)",
                  ErrUnresolvedConflict(), plan.Summary.Conflict);
  if (!allow_unowned)
    if (Error err = RefuseUnownedLegacyReplacementRoots(plan)) return err;
  return std::make_unique<PreparedLegacyDirectoryTransition>(home, std::move(plan),
                                                             !allow_unowned);
}

}  // namespace zv::migrate
