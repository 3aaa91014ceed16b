// Acting on a legacy transition's journal: announcing the two steps that
// cannot simply be repeated (a quarantine, a replacement install) before
// they run, settling an operation a crash interrupted, moving quarantined
// folders back, deleting them for good once the replacement is complete,
// and recording that a person has to look.
//
// RollbackLatestLegacyTransition finishes or reverses the newest pending
// transition before anything else writes: a replacement already installed
// is kept and the quarantines are finalized; any earlier state is rolled
// back. It takes the kit lifecycle lock (5 s wait) itself; the Locked
// variant is for callers that hold it. Rollback moves quarantines back and
// puts neutralized files' preimages back; archive copies stay. Finishing
// removes the preserved leaves, whose bytes the archive keeps.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// How long the transition waits for the kit lifecycle lock.
inline constexpr std::chrono::seconds kLegacyLifecycleLockWait{5};

// Takes the kit lifecycle lock of home for the transition and returns the
// function that releases it. The lock's owner (the install layer) fills it
// in; the default locks `<home>/locks/kit-lifecycle.lock` directly.
using LegacyLifecycleLocker =
    std::function<Result<std::function<void()>>(const ctx::Context&, const std::string& home)>;
// The locker in force and its replacement (returns the one replaced).
LegacyLifecycleLocker LegacyLifecycleLock();
LegacyLifecycleLocker SetLegacyLifecycleLock(LegacyLifecycleLocker locker);

// Announces operation index: quarantine_pending (with the folders' modes)
// or installing, written; other kinds only set the pending index.
Error WriteAheadLegacyOperation(const std::string& target, LegacyTransitionJournal& journal,
                                int64_t index, const LegacyOperation& op);
// Settles the announced operation from what is on disk; writes only what it
// decides.
Error ReconcileLegacyTransitionJournal(const std::string& target, LegacyTransitionJournal& journal);
// Restores every quarantined folder and neutralized file, last operation
// first; all failures are tried and reported together, leaving the journal
// recovery_required. notes (when given) receive what was kept rather than
// put back.
Error RollbackLegacyQuarantines(const std::string& target, LegacyTransitionJournal& journal,
                                std::vector<std::string>* notes = nullptr);
// Restores a vanished folder from its verified archive copy.
Error RestoreLegacyDirectoryFromArchive(const LegacyOperation& op);
// Deletes the quarantined folders for good; resumable.
Error FinalizeLegacyQuarantines(const std::string& target, LegacyTransitionJournal& journal);
// Records recovery_required with the message; always returns an error.
Error MarkLegacyRecoveryRequired(const std::string& target, LegacyTransitionJournal& journal,
                                 const std::string& message);

struct LegacyRollbackOutcome {
  bool Handled = false;  // a pending journal was found (and acted on)
  Error Err;
  std::vector<std::string> Notes;  // what a rollback kept rather than put back
};
LegacyRollbackOutcome RollbackLatestLegacyTransitionLocked(const std::string& target);
LegacyRollbackOutcome RollbackLatestLegacyTransition(const ctx::Context& ctx,
                                                     const std::string& target);

}  // namespace zv::migrate
