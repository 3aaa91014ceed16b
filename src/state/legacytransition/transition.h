// The hand-over from the legacy product's skills to a kit that replaces
// them: a prepared transition moves the legacy residue aside (quarantine),
// records where the replacement install stands, and is finalised or rolled
// back with that install.
//
// The default preparer is the migration engine's prepared directory
// transition (state/migrate/legacyprepared.h); tests replace it through
// SetLegacyTransitionPreparer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyplan.h"

namespace zv::legacytransition {

// The reviewed plan a transition carries is the migration's own record, so
// the install reads the same operations the planner made and the engine runs.
using Operation = migrate::LegacyOperation;
using Plan = migrate::LegacyPlan;

class PreparedLegacyTransition {
 public:
  virtual ~PreparedLegacyTransition() = default;
  virtual const Plan& plan() const = 0;
  // Moves the legacy residue aside and records it in the journal.
  virtual Error Quarantine(const ctx::Context& ctx) = 0;
  // The journal states around the replacement install.
  virtual Error MarkInstalling() = 0;
  virtual Error MarkInstalled() = 0;
  // Checks the replacement's receipt and finalises the transition.
  virtual Error Commit(const ctx::Context& ctx) = 0;
  // Puts the quarantined residue back (or records that it needs recovery).
  virtual Error Rollback(const ctx::Context& ctx) = 0;
};

struct PrepareRequest {
  migrate::LegacyDiscovery discovery;
  std::string home;        // the product home
  std::string secondHome;  // empty from the install
  std::string kitFamily;   // lower-case, trimmed
  std::vector<std::string> replacementRoots;
  bool forced = false;  // the user typed --force
};

// "replacement skill root is not owned by Zolvane": a replacement root holds
// content the product does not own and the install was not forced. The
// migration's own value (migrate::ErrReplacementRootNotOwned).
const Error& ErrReplacementRootNotOwned();
// "unresolved conflict requires resolution": legacy skills of another kit
// family stand where the install writes. The migration's own value
// (migrate::ErrUnresolvedConflict), so either name matches.
const Error& ErrUnresolvedConflict();

using Preparer = std::function<Result<std::shared_ptr<PreparedLegacyTransition>>(
    const ctx::Context&, const PrepareRequest&)>;

// A prepared transition, or none when there is nothing to hand over.
Result<std::shared_ptr<PreparedLegacyTransition>> PrepareLegacyDirectoryTransition(
    const ctx::Context& ctx, const PrepareRequest& req);
// Installs a preparer (empty: the engine's) and returns the one replaced.
Preparer SetLegacyTransitionPreparer(Preparer p);

// The plan id of the newest transition an earlier run left unfinished
// under home, or empty.
Result<std::string> PendingLegacyTransitionID(const std::string& home);
// Finishes or reverses that transition; the caller holds the kit
// lifecycle lock. Returns the notes of what was kept rather than put back.
Result<std::vector<std::string>> SettlePendingLegacyTransitionLocked(const std::string& home);

}  // namespace zv::legacytransition
