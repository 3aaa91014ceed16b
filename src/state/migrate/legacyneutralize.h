// Neutralization: a legacy artifact stays where it is but stops acting as
// the legacy product.
//
// A pristine legacy file inside a plugin or skill folder becomes a
// three-line tombstone; a runtime configuration file loses the legacy
// product's hook registrations (and, for Claude Code settings, its status
// line); a marker is left alone. Configuration postimages are computed from
// the verified archived copy, never from the live file, so every run of an
// operation yields the same bytes, and a finished operation is recognised
// by them: a re-run after success changes nothing. The bytes go in through
// the leaf swaps, and an unfinished swap of an earlier run is settled first.
// The configuration cleaners come from the slot table, which the executable
// fills with the runtimes' own cleaners.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// The tombstone of one pristine file (rel: its path below the artifact root).
std::string LegacyNeutralizedTombstone(std::string_view plan_id, std::string_view rel,
                                       std::string_view sha256);

// The archived copy's bytes, reopened without links below the archive root
// and verified against the planned digest.
Result<std::string> ReadVerifiedLegacyArchiveBytes(const LegacyPlan& plan,
                                                   const LegacyOperation& op);

struct LegacyConfigPostimage {
  std::string Bytes;
  bool Removed = false;
};
// The configuration without the legacy product's entries, from the archive.
Result<LegacyConfigPostimage> LegacyConfigExpectedPostimage(const LegacyPlan& plan,
                                                            const LegacyOperation& op);

// Whether the live file already holds exactly what neutralization writes.
bool LegacyOperationAlreadyNeutralized(const LegacyPlan& plan, const LegacyOperation& op);

// Executes one neutralize operation.
Error NeutralizeLegacyArtifact(const LegacyPlan& plan, const LegacyOperation& op);

// Undoes one neutralize operation from whatever state its swap reached: the
// preimage goes back under the file's name and the private leaves go. A
// file changed after the swap (the replacement install's hooks, an edit) is
// kept, with the legacy status line put back into Claude Code settings; the
// returned note says so and where the preimage stays. Empty note otherwise.
Result<std::string> RevertLegacyNeutralization(const LegacyPlan& plan, const LegacyOperation& op);
// After a finished transition: the operation's preserved leaf goes (the
// archive holds its verified bytes), and any leftover private leaf.
Error ReleaseLegacyNeutralization(const LegacyPlan& plan, const LegacyOperation& op);

}  // namespace zv::migrate
