// Quarantine of owner-authorized legacy skill folders, their restore, and
// their final deletion.
//
// A legacy skill folder that the owner's policy lets the transition remove
// is never edited or deleted in place: it moves aside, in one no-replace
// rename, into the private `.zolvane-quarantine` folder beside the skills
// root (mode 0700), so that the replacement kit can take its place and a
// failed transition can move it back. After success, finalization deletes
// it in two recorded phases: it is renamed to a ".delete-" name with its
// identity written to the journal, then deleted through handles bound to
// that identity. Each step re-checks the planned digest, the identity and
// every path component; any difference refuses with ErrPlanStale (or
// ErrPathTraversal for an escape) and deletes nothing.
#pragma once

#include <map>
#include <string>

#include "base/errors/result.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

inline constexpr std::string_view kLegacyQuarantineDir = ".zolvane-quarantine";

// Moves the operation's folder to its quarantine path.
Error QuarantineLegacyDirectory(const LegacyPlan& plan, const LegacyOperation& op);
// Makes the folder and its missing parents (0700) inside a private
// namespace root named `.zolvane-quarantine`, refusing linked ancestors.
Error EnsureLegacyPrivateDirectory(const std::string& dir);
// The trusted root joined with the identity's relative path.
Result<std::string> LegacyPhysicalArtifactPath(const LegacyOperation& op);
// Records the permission bits of the folders from the artifact's parent up
// to the trusted root, for a later restore; does nothing when unsure.
void RecordLegacyRestoreDirModes(LegacyTransitionJournal& journal, const LegacyOperation& op);
// Moves a quarantined folder back, recreating missing parents with their
// recorded bits (plus owner access).
Error RestoreLegacyQuarantine(const std::map<std::string, uint32_t>& modes,
                              const LegacyOperation& op);
Error RecreateLegacyRestoreParent(const std::string& trusted_root, const std::string& dir,
                                  const std::map<std::string, uint32_t>& modes);

// `<folder of Q>/.<base of Q>.delete-<first 12 digest digits>`; a digest
// shorter than 12 digits is refused as plan-stale.
Result<std::string> LegacyFinalizeIsolatedPath(const LegacyOperation& op);
// One finalize entry: isolate (recorded in the journal), then delete.
// Resumable at every point.
Error FinalizeLegacyQuarantineEntry(const std::string& target, LegacyTransitionJournal& journal,
                                    size_t index);
Error IsolateLegacyQuarantineForFinalize(LegacyFinalizeEntry& entry, const LegacyOperation& op);
Error DeleteBoundLegacyFinalizeDirectory(const LegacyFinalizeEntry& entry,
                                         const LegacyOperation& op);

}  // namespace zv::migrate
