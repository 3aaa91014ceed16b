// The third step of a generic migration: carry a reconciled plan out against
// its target folder, one operation at a time, reporting each step.
//
// Before a batch of operations changes anything, the pre-images of its
// files go into the rollback journal on disk; after every finished
// operation its index goes into the checkpoint, so a crash or failure can be
// resumed (the same plan id skips what is done and extends the same
// journal) or undone (`migrate rollback`). Every file is checked again
// against the plan before it is touched: a source or target that changed
// since reconcile fails that operation as plan-stale, so a decision the user
// reviewed is never applied to content they did not see.
//
// Two locks keep two runs off one target: the target's home lock (waited
// for up to 5 seconds), then the migration lock file naming the holder's
// process, reclaimed when that process is gone. Writes go through an
// anchored root of the target that follows no link, via exclusively created
// temporary files flushed before the rename.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/plan.h"

namespace zv::migrate {

inline constexpr std::string_view kResolveKeepLocal = "keep-local";
inline constexpr std::string_view kResolveTakeSource = "take-source";

struct ExecuteRequest {
  std::string PlanID;
  std::map<std::string, std::string> ConflictResolutions;  // RelPath -> resolution
  bool DryRun = false;
  bool PreserveJournalOnSuccess = false;
  bool ForceUnlock = false;
};

struct TerminalEvent {
  std::string PlanID;
  std::string Status;  // "completed", "failed", "aborted"
  int64_t DurationMs = 0;
  ReconcileSummary Summary;
};

struct Progress {
  std::string PlanID;
  int OpIndex = 0;
  int TotalOps = 0;
  Operation Op;
  std::string Status;  // "started", "skipped", "failed", "completed"
  std::string Error;
  int64_t BytesWritten = 0;
  std::optional<TerminalEvent> Terminal;
};

// Receives every event in order, on the executing thread. A caller that
// needs a queue between threads puts one behind it.
using ProgressSink = std::function<void(const Progress&)>;

// Runs the plan. Failures before the first operation send no event; an
// operation's failure returns the partial-apply error wrapping the cause
// (plan-stale, unresolved-conflict, ...). Cancellation between operations
// ends with an "aborted" event and no error.
Error Execute(const ctx::Context& ctx, const std::string& target, const ProgressSink& sink,
              const Plan& plan, const ExecuteRequest& req);

struct Checkpoint {
  std::string PlanID;
  std::vector<int> CompletedOps;
};
// The stored checkpoint when it parses and names plan_id, else an empty one.
Checkpoint ReadCheckpoint(const std::string& target, const std::string& plan_id);
Error WriteCheckpoint(const std::string& target, const std::string& plan_id,
                      const std::vector<int>& completed);
void RemoveCheckpoint(const std::string& target);

// The migration lock of the target (<target>/.zolvane/.migration.lock):
// created exclusively with this process's id. A lock whose holder is gone
// (or whose id does not read) is reclaimed; a live holder is the
// concurrent-migration error unless force_unlock removes the file.
Result<std::string> AcquireMigrationLock(const std::string& target, bool force_unlock);
void ReleaseMigrationLock(const std::string& lock_path);
// "<pid>\n<UTC RFC 3339 seconds>\n".
std::string LockContent(int64_t pid);
Result<int64_t> ParseLockPID(const std::string& lock_path);

// target must lie under root, not be a link, and its nearest existing
// ancestor must resolve inside the resolved root.
Error ValidateTargetPath(const std::string& root, const std::string& target);
// The same for the many targets of one run: the root is resolved once, and
// a real folder found inside it is not resolved again.
class TargetPathChecker {
 public:
  explicit TargetPathChecker(const std::string& root) : root_(root) {}
  Error Check(const std::string& target);

 private:
  std::string root_;  // absolute, cleaned
  std::string resolved_root_;
  std::set<std::string> verified_;
};

// Finds the target's newest journal and restores it, deleting it when the
// restore succeeded (the rollback command). Returns the journal's path, or
// empty when there was none.
Result<std::string> RollbackLatest(const std::string& target);

// A run that stopped before its end leaves its checkpoint (a finished run
// removes it) beside its journal. Before the target is planned again, that
// journal is restored and both are removed, so the next run's journal is
// the only one and one `migrate rollback` returns the target to its state
// before the first run. Returns the restored journal's path, or empty.
Result<std::string> RollbackInterruptedRun(const ctx::Context& ctx, const std::string& target);

}  // namespace zv::migrate
