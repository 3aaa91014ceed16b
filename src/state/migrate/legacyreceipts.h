// The proofs around a replacement install: which exact replacement skill
// folders a reviewed transition needs, the receipts (tree digests) that show
// the install wrote them, the ownership claims the planner recorded for the
// product's folders already there, and the refusal to install over a
// replacement folder that holds content the product does not own.
//
// The binding of prepared output roots and each operation's required roots
// live with the planner (legacyplan.h), which uses them while it plans; the
// checks here are the engine's, made again just before and after the
// install. Paths are compared by their link-resolved, lower-cased key.
// Nothing here writes a file, locks or starts a task.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// "replacement skill root is not owned by Zolvane".
const Error& ErrReplacementRootNotOwned();

// A replacement root walk stops past this many entries (the root counted).
inline constexpr int kLegacyReplacementNodeLimit = 20000;

// The required roots of every quarantine, checked against the roots bound
// to it, once per key, sorted by text.
Result<std::vector<std::string>> RequiredLegacyReplacementRoots(const LegacyPlan& plan);
// One receipt (digest and size) per required root, in order.
Result<std::vector<LegacyInstallReceipt>> CaptureLegacyInstallReceipts(const LegacyPlan& plan);
// Every required root has exactly one receipt that still matches.
Error VerifyLegacyInstallReceipts(const LegacyTransitionJournal& journal);
// The recorded ownership claims of existing replacement folders still name
// the same files with the same content; refusals wrap ErrPlanStale.
Error ValidateLegacyReplacementClaims(const LegacyPlan& plan);
// The first entry of a bound replacement root that no claim covers refuses
// the plan (ErrUnresolvedConflict and ErrReplacementRootNotOwned).
Error RefuseUnownedLegacyReplacementRoots(const LegacyPlan& plan);

// Joins failures into one error, one message per line; none when empty.
Error JoinLegacyErrors(const std::vector<Error>& errs);

}  // namespace zv::migrate
