// Carrying out a reviewed legacy transition plan: archive, neutralize and
// quarantine the legacy product's files, install the replacement kits
// through the caller's installer, then finalize the quarantines, or roll
// them back when anything fails.
//
// The run holds the kit lifecycle lock (5 s wait, through the locker the
// install layer registers) and then the target's migration lock, released
// in reverse order on every way out; its context carries the held mark so
// that the skill-store recovery and the installers it calls do not take the
// lock again. Each step that cannot simply be repeated is announced in the
// transition journal before it runs, and a re-run of the same plan resumes
// after the operations already done. Progress and exactly one closing event
// go to the caller's sink, on the executing thread. The installer is the
// caller's: this package knows only the contracts below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/migrate/legacyjournal.h"
#include "state/migrate/legacyplan.h"
#include "state/migrate/legacyrecover.h"

namespace zv::migrate {

struct LegacyExecuteRequest {
  std::string PlanID;  // the reviewed id; empty runs the plan given
  bool DryRun = false;
  bool ForceUnlock = false;
  bool ForceInstall = false;
  bool PluginMode = false;
};

struct LegacyInstallRequest {
  std::string Kit, Runtime, Scope, ProjectDir;
  bool Force = false, PluginMode = false;
  bool operator==(const LegacyInstallRequest&) const = default;
};

// The installer contracts. The first is required when the plan installs;
// the others are abilities an installer may also have.
class LegacyZolvaneInstaller {
 public:
  virtual ~LegacyZolvaneInstaller() = default;
  virtual Result<LegacyInstallResult> InstallZolvane(const ctx::Context& ctx,
                                                     const LegacyInstallRequest& req) = 0;
  virtual Error PreflightZolvane(const ctx::Context& ctx, const LegacyInstallRequest& req) = 0;
};
class LegacyZolvaneBatchInstaller {
 public:
  virtual ~LegacyZolvaneBatchInstaller() = default;
  // All requests in one all-or-nothing install.
  virtual Result<std::vector<LegacyInstallResult>> InstallZolvanes(
      const ctx::Context& ctx, const std::vector<LegacyInstallRequest>& reqs) = 0;
  virtual Error PreflightZolvanes(const ctx::Context& ctx,
                                  const std::vector<LegacyInstallRequest>& reqs) = 0;
};
class LegacyZolvaneProjectionPreflighter {
 public:
  virtual ~LegacyZolvaneProjectionPreflighter() = default;
  // Prepares the installs without writing; the folders they will write.
  virtual Result<std::vector<std::string>> PreflightZolvaneProjections(
      const ctx::Context& ctx, const std::vector<LegacyInstallRequest>& reqs) = 0;
};
class LegacyZolvanePreparedInstaller {
 public:
  virtual ~LegacyZolvanePreparedInstaller() = default;
  virtual void DiscardPreparedZolvanes() = 0;
};

struct LegacyTerminalEvent {
  std::string PlanID;
  std::string Status;         // "completed", "failed", "aborted"
  std::string RecoveryState;  // "finalized", "rolled_back", "recovery_required" or ""
  std::string Error;
  int64_t DurationMs = 0;
  LegacyPlanSummary Summary;
  std::string ArchiveRoot;
  std::vector<LegacyInstallResult> InstallResults;
};

struct LegacyProgress {
  std::string PlanID;
  int64_t OpIndex = 0, TotalOps = 0;
  LegacyOperation Op;
  std::string Status;  // "started", "completed", "failed", "skipped"
  std::string Error;
  std::optional<LegacyInstallResult> InstallResult;
  std::optional<LegacyTerminalEvent> Terminal;
};
json::Value LegacyTerminalEventToJSON(const LegacyTerminalEvent& e);

// Receives every event in order on the executing thread; returns false when
// the receiver is gone (a cancelled send).
using LegacyProgressSink = std::function<bool(const LegacyProgress&)>;

// What the run needs of layers above this package; empty members fall back
// to the registered locker and to no skill-store recovery.
struct LegacyExecuteServices {
  // Takes the kit lifecycle lock of the home; returns its release. The
  // context carries a 5 s patience.
  std::function<Result<std::function<void()>>(const ctx::Context&, const std::string& home)> Lock;
  // The skill store's recovery for a command run in work_dir; warning lines
  // are appended. Called with the held mark on the context.
  std::function<Error(const ctx::Context&, const std::string& home, const std::string& work_dir,
                      std::vector<std::string>* warnings)>
      RecoverSkillStore;
};

// The run. target is the product home.
Error ExecuteLegacyKitTransition(const ctx::Context& ctx, const std::string& target,
                                 LegacyZolvaneInstaller* installer, const LegacyProgressSink& sink,
                                 const LegacyPlan& plan, const LegacyExecuteRequest& req,
                                 const LegacyExecuteServices& services = {});

// --- Pieces of the run (exposed for their tests). ---
void SummarizeLegacyOp(LegacyPlanSummary& s, const LegacyOperation& op);
Error ValidateLegacyInstallModes(const LegacyExecuteRequest& req, const LegacyPlan& plan);
LegacyInstallRequest LegacyInstallRequestFor(const LegacyExecuteRequest& req,
                                             const LegacyOperation& op);
std::vector<LegacyInstallRequest> LegacyInstallRequests(const LegacyExecuteRequest& req,
                                                        const LegacyPlan& plan);
// Maps batch results to their requests' keys (kit, runtime, scope, project
// folder joined by NUL).
Result<std::map<std::string, LegacyInstallResult>> IndexLegacyBatchResults(
    const std::vector<LegacyInstallRequest>& reqs, const std::vector<LegacyInstallResult>& results);
std::string LegacyInstallRequestKey(const LegacyInstallRequest& r);
// Receipts of the replacement outputs: the required roots, then each
// install result's output path, one per resolved path.
Result<std::vector<LegacyInstallReceipt>> CaptureLegacyTransitionReceipts(
    const std::vector<LegacyInstallResult>& results, const LegacyPlan& plan);

}  // namespace zv::migrate
