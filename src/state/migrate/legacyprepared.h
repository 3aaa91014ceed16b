// The legacy hand-over inside a kit install: when a Codex skills root still
// holds legacy skill folders that the owner's policy lets this product
// replace, the install plans their transition (archive, then quarantine),
// moves them aside under the transition journal before it writes, marks
// where the replacement install stands, and finalizes the quarantines with
// the install's commit, or moves them back when the install fails.
//
// Only residue of interest is handed over: native skills identified by
// their front-matter name and owned through the legacy naming policy.
// Residue of the other kit family refuses the install before anything
// moves. A replacement folder holding content this product does not own is
// refused unless the user forced the install. The caller holds the kit
// lifecycle lock around every method.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

class PreparedLegacyDirectoryTransition {
 public:
  PreparedLegacyDirectoryTransition(std::string target, LegacyPlan plan, bool refuse_unowned);
  const LegacyPlan& Plan() const { return plan_; }
  const LegacyTransitionJournal& Journal() const { return journal_; }
  bool Active() const { return active_; }

  // Archives and quarantines the residue; a failure moves back what moved.
  Error Quarantine(const ctx::Context& ctx);
  Error MarkInstalling();
  // Records the replacement folders' receipts.
  Error MarkInstalled();
  // Verifies the receipts, deletes the quarantines, removes the journal.
  Error Commit(const ctx::Context& ctx);
  // Moves the quarantines back, unless the replacement is already complete.
  Error Rollback(const ctx::Context& ctx);

 private:
  std::string target_;
  LegacyPlan plan_;
  LegacyTransitionJournal journal_;
  bool active_ = false;
  bool refuseUnowned_ = true;
};

// Whether a legacy artifact is a Codex skill this product may hand over.
bool IsLegacyResidueOfInterest(const LegacyArtifact& a);

// The transition for a kit install of family into a Codex skills root, or
// none when there is nothing to hand over. prepared_roots are the install's
// output folders, each a top-level folder of the skills root.
Result<std::unique_ptr<PreparedLegacyDirectoryTransition>> PrepareLegacyDirectoryTransition(
    const ctx::Context& ctx, const LegacyDiscovery& discovery, const std::string& home,
    const std::string& stamp, const std::string& family,
    const std::vector<std::string>& prepared_roots, bool allow_unowned);

}  // namespace zv::migrate
