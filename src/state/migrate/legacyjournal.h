// The write-ahead journal of one legacy transition.
//
// Moving a legacy skill folder into quarantine and installing a replacement
// kit cannot simply be repeated after a crash, so each is announced here
// before it runs and every finished operation is confirmed afterwards. The
// next run reads the journal to learn what state the disk is in. The file is
// `legacy-transition-<plan id>.json` in the home's `.zolvane` folder and
// carries the whole reviewed plan; a journal whose plan no longer hashes to
// its id, or that is anything but a bounded regular file, is refused as
// plan-stale. Reading and searching create nothing: only the writer makes
// the metadata folder. What is done with a pending journal (reconciliation,
// rollback, finalization) belongs to the transition engine that drives it.
// Callers hold the kit lifecycle lock; nothing here locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// A journal (its trailing newline included) larger than this is neither
// written nor read; exactly this many bytes are accepted.
inline constexpr int64_t kLegacyJournalMaxBytes = 16777216;

// --- States. "finalized" and "rolled_back" are closed; the rest pending. ---
inline constexpr std::string_view kLegacyStatePrepared = "prepared";
inline constexpr std::string_view kLegacyStateArchived = "archived";
inline constexpr std::string_view kLegacyStateQuarantinePending = "quarantine_pending";
inline constexpr std::string_view kLegacyStateQuarantined = "quarantined";
inline constexpr std::string_view kLegacyStateInstalling = "installing";
inline constexpr std::string_view kLegacyStateInstalled = "installed";
inline constexpr std::string_view kLegacyStateFinalizePending = "finalize_pending";
inline constexpr std::string_view kLegacyStateFinalized = "finalized";
inline constexpr std::string_view kLegacyStateRestoring = "restoring";
inline constexpr std::string_view kLegacyStateRolledBack = "rolled_back";
inline constexpr std::string_view kLegacyStateRecoveryRequired = "recovery_required";

// Whether the text is one of the states above.
bool IsLegacyTransitionState(std::string_view state);
// Whether a journal in this state still needs finishing or reversing.
bool LegacyTransitionStatePending(std::string_view state);

// The outcome of one replacement install.
struct LegacyInstallResult {
  std::string Kit, Runtime, Scope, OutputPath;
  int64_t FilesWritten = 0;
  std::vector<std::string> Warnings, Notices;
  bool operator==(const LegacyInstallResult&) const = default;
};

// A durable digest of one replacement output.
struct LegacyInstallReceipt {
  std::string OutputPath, SHA256;
  int64_t SizeBytes = 0;
  bool operator==(const LegacyInstallReceipt&) const = default;
};

// One quarantined folder on its way to deletion.
struct LegacyFinalizeEntry {
  int64_t OperationIndex = 0;
  std::string IsolatedPath;
  bool Isolated = false, Completed = false;
  std::optional<LegacyFilesystemIdentity> FilesystemIdentity;
  bool operator==(const LegacyFinalizeEntry&) const = default;
};

struct LegacyTransitionJournal {
  int SchemaVersion = 1;
  std::string PlanID;
  LegacyPlan Plan;
  std::string State;
  std::vector<int64_t> CompletedOps;
  std::vector<LegacyInstallResult> InstallResults;
  std::vector<LegacyInstallReceipt> InstallReceipts;
  std::vector<LegacyFinalizeEntry> FinalizeEntries;
  // Index of the announced, unconfirmed operation; -1 when none. 0 is left
  // out of the file and reads back as 0.
  int64_t PendingOp = 0;
  std::string LastError;
  // Permission bits of folders recorded before a quarantine, by path.
  std::map<std::string, uint32_t> RestoreDirModes;
  std::string UpdatedAt;
};

// --- JSON forms (members in file order; empty members left out). ---
json::Value LegacyInstallResultToJSON(const LegacyInstallResult& r);
json::Value LegacyTransitionJournalToJSON(const LegacyTransitionJournal& j);
Result<LegacyTransitionJournal> LegacyTransitionJournalFromJSON(const json::Value& v);

// The journal's path under target's metadata folder. With create the folder
// is made when missing; without, nothing is made. A plan id that is not 64
// lower-case hexadecimal digits is refused as plan-stale, so no name is
// ever formed from it.
Result<std::string> LegacyTransitionJournalPath(const std::string& target,
                                                std::string_view plan_id, bool create);

// Replaces the writer's clock (nullptr restores the real one), so that a
// test can produce a journal of an exact size.
void SetLegacyJournalClockForTesting(std::chrono::system_clock::time_point (*now)());

// Writes the journal with schema 1 and the current UTC time (the argument
// is not changed), atomically and durably, mode 0600.
Error WriteLegacyTransitionJournal(const std::string& target, LegacyTransitionJournal journal);

struct LegacyJournalLookup {
  LegacyTransitionJournal Journal;
  bool Found = false;
};
// The journal of one plan; an absent file (or metadata folder) is not
// found. Creates nothing.
Result<LegacyJournalLookup> ReadLegacyTransitionJournal(const std::string& target,
                                                        std::string_view plan_id);
// Deletes the plan's journal; an absent one is no error.
Error RemoveLegacyTransitionJournal(const std::string& target, std::string_view plan_id);
// The pending journal with the newest modification time; on equal times the
// lexically first name wins. Links, folders and other non-files are
// skipped; a malformed journal ends the search with a plan-stale error that
// names it and the way out. Creates nothing.
Result<LegacyJournalLookup> FindPendingLegacyTransition(const std::string& target);

// A journal that no longer reads (cut short, edited, not this plan's)
// blocks every later transition. Each is renamed to "<name>.damaged" (or
// "<name>.damaged-N") beside itself, where no search looks; what it named
// stays in the archive and the quarantine. Returns what was set aside.
struct LegacySetAsideJournal {
  std::string Path;
  std::string AsidePath;
  std::string Damage;
};
Result<std::vector<LegacySetAsideJournal>> SetAsideDamagedLegacyTransitionJournals(
    const std::string& target);

}  // namespace zv::migrate
