/*
 * Drives a pending legacy transition to one of two ends, by reading its journal together with what
 * stands on disk. The entry point takes the lifecycle lock and hands over to the Locked variant,
 * which settles an interrupted operation first, then finalizes or rolls back, and removes the
 * journal only after that succeeded. The steps share one journal object, passed by reference: each
 * sets the new state in memory and writes it before the disk work it covers, so a later run can
 * tell where to resume. The locker in force is process-wide state behind a mutex.
 */
#include "state/migrate/legacyrecover.h"

#include <filesystem>
#include <mutex>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/migrate/execute.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyneutralize.h"
#include "state/migrate/legacyquarantine.h"
#include "state/migrate/legacyreceipts.h"
#include "state/migrate/paths.h"

namespace zv::migrate {

namespace {

std::mutex g_lock_mu;
// Built on first use, so it does not depend on the order of static initialization. It returns a
// bare reference: hold g_lock_mu for as long as that is used.
LegacyLifecycleLocker& LockerSlot() {
  static LegacyLifecycleLocker l;
  return l;
}

Result<std::function<void()>> LockDirectly(const ctx::Context& ctx, const std::string& home) {
  auto lock = lockhome::AcquirePath(ctx, lockhome::KitLifecycleLockPath(home),
                                    kLegacyLifecycleLockWait);
  if (!lock.ok()) return lock.error();
  // std::function needs a copyable target, so the lock sits behind a shared_ptr. All copies of the
  // release function share that one lock, and an unlock failure is dropped.
  auto held = std::make_shared<lockhome::Lock>(std::move(lock).value());
  return std::function<void()>([held] { (void)held->Unlock(); });
}

// Whether the entry exists (any query failure counts as an answer too).
struct Presence {
  bool Present = false;
  Error Err;  // a failure other than "does not exist"
};
// Three outcomes: present, known to be absent ({false, {}}), and unknown ({false, error}).
// Rollback relies on the difference, since only a known absence may lead to restoring or skipping
// a folder.
Presence Query(const std::string& path) {
  auto look = fsutil::Lstat(path);
  if (look.ok()) return {true, {}};
  if (fsutil::IsNotExist(look.error())) return {false, {}};
  return {false, look.error()};
}

bool Contains(const std::vector<int64_t>& v, int64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

LegacyLifecycleLocker LegacyLifecycleLock() {
  std::lock_guard<std::mutex> l(g_lock_mu);
  // Returns a copy, so the caller waits for the lifecycle lock without holding g_lock_mu. An empty
  // slot means LockDirectly.
  return LockerSlot() ? LockerSlot() : LegacyLifecycleLocker(LockDirectly);
}

LegacyLifecycleLocker SetLegacyLifecycleLock(LegacyLifecycleLocker locker) {
  std::lock_guard<std::mutex> l(g_lock_mu);
  // The old value is returned raw and may be empty; passing it back then puts the default in force
  // again.
  LegacyLifecycleLocker old = std::move(LockerSlot());
  LockerSlot() = std::move(locker);
  return old;
}

Error WriteAheadLegacyOperation(const std::string& target, LegacyTransitionJournal& journal,
                                int64_t index, const LegacyOperation& op) {
  // Set for all kinds, but for one that is none of the three below it stays in memory until some
  // later journal write.
  journal.PendingOp = index;
  if (op.Op == kLegacyOpQuarantine) {
    journal.State = std::string(kLegacyStateQuarantinePending);
    // The modes must be in the journal before the move, because RestoreLegacyQuarantine reads them
    // from there on the way back.
    RecordLegacyRestoreDirModes(journal, op);
  } else if (op.Op == kLegacyOpInstall) {
    journal.State = std::string(kLegacyStateInstalling);
  } else if (op.Op != kLegacyOpNeutralize) {
    return {};
  }
  // A neutralization is announced too: its swap's private leaves exist
  // only while the journal names the operation that made them.
  return WriteLegacyTransitionJournal(target, journal);
}

// Both returns carry the message, so the cause is not lost when the journal cannot be written; in
// that case the state on disk is still the previous one.
Error MarkLegacyRecoveryRequired(const std::string& target, LegacyTransitionJournal& journal,
                                 const std::string& message) {
  journal.State = std::string(kLegacyStateRecoveryRequired);
  journal.LastError = message;
  if (Error err = WriteLegacyTransitionJournal(target, journal))
    return Errorf("{}; persist recovery-required state: {}", message, err);
  return Errorf("legacy transition recovery required: {}", message);
}

Error ReconcileLegacyTransitionJournal(const std::string& target, LegacyTransitionJournal& journal) {
  const auto& ops = journal.Plan.Operations;
  if (journal.State == kLegacyStateInstalling) {
    // The replacement install settles itself under the kit lifecycle lock
    // (its own journal rolls a killed install back), so whatever stands now
    // is either nothing or a whole install. Either way the quarantines can
    // go back beside it; the rollback refuses only a legacy folder whose
    // name the replacement took.
    journal.PendingOp = -1;
    journal.State = std::string(kLegacyStateQuarantined);
    return WriteLegacyTransitionJournal(target, journal);
  }
  // Other states have nothing to settle here. The range check guards the index below: with 3
  // operations only 0 to 2 pass, and -1 means that none is pending.
  if (journal.State != kLegacyStateQuarantinePending || journal.PendingOp < 0 ||
      journal.PendingOp >= static_cast<int64_t>(ops.size()))
    return {};
  const LegacyOperation& op = ops[static_cast<size_t>(journal.PendingOp)];
  const bool source = Query(op.ArtifactPath).Present;
  const bool dest = Query(op.QuarantinePath).Present;
  // The folder did not move, so the announcement is withdrawn and the operation is not counted as
  // completed.
  if (source && !dest) {
    journal.PendingOp = -1;
    journal.State = std::string(kLegacyStateArchived);
    return WriteLegacyTransitionJournal(target, journal);
  }
  // The move happened but its completion was not recorded. The folder counts as quarantined only
  // if its digest equals the planned preimage; otherwise a person has to look.
  if (!source && dest) {
    auto digest = HashLegacyArtifactPreimage(ctx::Context::Background(), op.QuarantinePath);
    if (!digest.ok() || digest->SHA256 != op.PreimageSHA256)
      return MarkLegacyRecoveryRequired(target, journal,
                                        "quarantined directory does not match the persisted preimage");
    // Keeps an index from being listed twice when it was already recorded.
    if (!Contains(journal.CompletedOps, journal.PendingOp))
      journal.CompletedOps.push_back(journal.PendingOp);
    journal.PendingOp = -1;
    journal.State = std::string(kLegacyStateQuarantined);
    return WriteLegacyTransitionJournal(target, journal);
  }
  // Both paths present, or neither, does not show which copy is the right one, so nothing on disk
  // is touched.
  return MarkLegacyRecoveryRequired(target, journal,
                                    "quarantine source/destination state is ambiguous");
}

Error RestoreLegacyDirectoryFromArchive(const LegacyOperation& op) {
  if (op.ArchivePath.empty() || op.ArtifactPath.empty())
    return Error::New("legacy quarantine: archive fallback paths are incomplete");
  // The archive is hashed before anything is unpacked, so a damaged or missing copy fails without
  // creating the folder.
  auto stored = HashLegacyStoredArchive(op.ArchivePath);
  if (!stored.ok() || stored->SHA256 != op.PreimageSHA256)
    return Errorf("{}: verified archive fallback is unavailable for {}", ErrPlanStale(),
                  op.ArtifactPath);
  auto restored = RestoreLegacyArchiveCopy(op.ArchivePath, op.ArtifactPath);
  if (!restored.ok())
    return Errorf("legacy quarantine: restore verified archive: {}", restored.error());
  // A second check, on what was actually unpacked. A mismatch removes the whole restored folder,
  // so this must run only where ArtifactPath was absent beforehand, as the rollback makes sure;
  // otherwise existing content would be deleted.
  if (restored->SHA256 != op.PreimageSHA256) {
    std::error_code ec;
    std::filesystem::remove_all(op.ArtifactPath, ec);
    return Errorf("{}: restored archive does not match the planned preimage", ErrPlanStale());
  }
  return {};
}

Error RollbackLegacyQuarantines(const std::string& target, LegacyTransitionJournal& journal,
                                std::vector<std::string>* notes) {
  // Written before the first folder moves. A crash midway leaves "restoring", which reconciliation
  // passes over, and the rollback then runs again from the top.
  journal.State = std::string(kLegacyStateRestoring);
  journal.PendingOp = -1;
  if (Error err = WriteLegacyTransitionJournal(target, journal)) return err;
  std::vector<Error> failures;
  const auto& ops = journal.Plan.Operations;
  // Walks backwards without an unsigned index going below zero: for 3 operations the body sees 2,
  // 1, 0, and for none it does not run.
  for (size_t n = ops.size(); n-- > 0;) {
    const LegacyOperation& op = ops[n];
    if (op.Op == kLegacyOpNeutralize) {
      // A non-empty note is not a failure: it is passed on to the caller and the rollback can
      // still end as rolled back.
      auto note = RevertLegacyNeutralization(journal.Plan, op);
      if (!note.ok())
        failures.push_back(note.error());
      else if (!note->empty() && notes != nullptr)
        notes->push_back(*note);
      continue;
    }
    if (op.Op != kLegacyOpQuarantine) continue;
    Presence source = Query(op.ArtifactPath), dest = Query(op.QuarantinePath);
    const bool source_gone = !source.Present && !source.Err;
    const bool dest_gone = !dest.Present && !dest.Err;
    // Already back in place, or not moved at all. This is what makes a repeated rollback harmless
    // for folders an earlier run restored.
    if (source.Present && dest_gone) continue;
    if (source_gone && dest.Present) {
      if (Error err = RestoreLegacyQuarantine(journal.RestoreDirModes, op)) failures.push_back(err);
    } else if (source_gone && dest_gone) {
      // Neither copy is left on disk, so the archive is the last source for the folder.
      if (Error err = RestoreLegacyDirectoryFromArchive(op)) failures.push_back(err);
    } else if (source.Err) {
      failures.push_back(source.Err);
    } else if (dest.Err) {
      failures.push_back(dest.Err);
    } else {
      // Reached when both folders exist. Moving one over the other could destroy content, so both
      // stay.
      failures.push_back(
          Errorf("legacy quarantine: restore state is ambiguous for {}", op.ArtifactPath));
    }
  }
  if (Error joined = JoinLegacyErrors(failures)) {
    journal.State = std::string(kLegacyStateRecoveryRequired);
    // The joined failures are kept in the journal for the next reader. A failed write is ignored
    // here because the caller gets the same error anyway.
    journal.LastError = joined.Message();
    (void)WriteLegacyTransitionJournal(target, journal);
    return joined;
  }
  journal.State = std::string(kLegacyStateRolledBack);
  journal.LastError.clear();
  return WriteLegacyTransitionJournal(target, journal);
}

Error FinalizeLegacyQuarantines(const std::string& target, LegacyTransitionJournal& journal) {
  // Entries are built once and reused on resume, so a second run works with the isolated paths
  // already recorded. For the operations neutralize, quarantine, install, quarantine, the entries
  // carry indexes 1 and 3.
  if (journal.FinalizeEntries.empty()) {
    const auto& ops = journal.Plan.Operations;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].Op != kLegacyOpQuarantine) continue;
      auto iso = LegacyFinalizeIsolatedPath(ops[i]);
      if (!iso.ok()) return iso.error();
      LegacyFinalizeEntry e;
      e.OperationIndex = static_cast<int64_t>(i);
      e.IsolatedPath = *iso;
      journal.FinalizeEntries.push_back(e);
    }
  }
  journal.State = std::string(kLegacyStateFinalizePending);
  journal.PendingOp = -1;
  // The isolated paths must be on disk before the first deletion, or a run after a crash could not
  // find what was half removed.
  if (Error err = WriteLegacyTransitionJournal(target, journal)) return err;
  for (size_t i = 0; i < journal.FinalizeEntries.size(); ++i) {
    if (Error err = FinalizeLegacyQuarantineEntry(target, journal, i)) {
      // Set again because the entry step receives the journal by reference; the state written must
      // be one that RollbackLatestLegacyTransitionLocked finishes rather than rolls back.
      journal.State = std::string(kLegacyStateFinalizePending);
      journal.LastError = err.Message();
      if (Error werr = WriteLegacyTransitionJournal(target, journal))
        return Errorf("{}; persist resumable finalization state: {}", err, werr.Message());
      return err;
    }
  }
  // The preserved leaves go before the journal says "finalized", which no
  // later run looks at again.
  for (const LegacyOperation& op : journal.Plan.Operations) {
    if (Error err = ReleaseLegacyNeutralization(journal.Plan, op)) {
      journal.LastError = err.Message();
      (void)WriteLegacyTransitionJournal(target, journal);
      return err;
    }
  }
  journal.State = std::string(kLegacyStateFinalized);
  journal.LastError.clear();
  return WriteLegacyTransitionJournal(target, journal);
}

// Nothing pending gives Handled false without an error; a failed search gives Handled false with
// one. After that Handled is true, and a failure returns before the journal is removed, leaving it
// for the next call.
LegacyRollbackOutcome RollbackLatestLegacyTransitionLocked(const std::string& target) {
  auto found = FindPendingLegacyTransition(target);
  if (!found.ok()) return {false, found.error()};
  if (!found->Found) return {false, {}};
  LegacyTransitionJournal& j = found->Journal;
  std::vector<std::string> notes;
  if (Error err = ReconcileLegacyTransitionJournal(target, j)) return {true, err};
  if (j.State == kLegacyStateInstalled || j.State == kLegacyStateFinalizePending) {
    // Quarantined folders are deleted only while the replacement still matches its receipts, since
    // finalizing cannot be undone by a move back.
    if (Error err = VerifyLegacyInstallReceipts(j))
      return {true, MarkLegacyRecoveryRequired(target, j, err.Message())};
    if (Error err = FinalizeLegacyQuarantines(target, j)) return {true, err};
  } else {
    if (Error err = RollbackLegacyQuarantines(target, j, &notes)) return {true, err, notes};
  }
  RemoveCheckpoint(target);
  return {true, RemoveLegacyTransitionJournal(target, j.PlanID), notes};
}

LegacyRollbackOutcome RollbackLatestLegacyTransition(const ctx::Context& ctx,
                                                     const std::string& target) {
  // The context carries the same time limit the default locker uses, so a locker supplied by
  // another layer can also wait that long.
  const ctx::Context patient = lockhome::WithKitLifecycleLockPatience(
      ctx, ctx::Clock::now() + kLegacyLifecycleLockWait, nullptr);
  auto release = LegacyLifecycleLock()(patient, target);
  if (!release.ok())
    return {true, Errorf("legacy transition rollback: acquire coordinator lock: {}",
                         release.error())};
  LegacyRollbackOutcome out = RollbackLatestLegacyTransitionLocked(target);
  (*release)();
  return out;
}

}  // namespace zv::migrate
