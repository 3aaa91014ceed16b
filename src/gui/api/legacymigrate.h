// The move off the legacy product's kits, as the desktop page and the local
// dashboard both drive it: discover the legacy installs, plan their
// transition with the replacement installs, and run the reviewed plan while
// its progress goes out as documents.
//
// Each step hands the page a single-use token of the review store that the
// next step must give back: a plan only from a discovery the page saw, a
// run only of the plan it reviewed, unchanged. The discovery inputs the
// page may not choose (homes, Codex skills roots) are fixed here. The
// document converters are the only ones, so both callers send the same
// bytes. Nothing here needs the window: the functions take the setting,
// the store, a binding (empty for the window) and the sinks explicitly, and
// MigrateAPI forwards to them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/legacyinstaller.h"
#include "state/migrate/legacy.h"
#include "state/migrate/legacyexecute.h"
#include "state/migrate/legacyplan.h"
#include "state/migrate/legacyreview.h"

namespace zv::api {

// How far a migration run's page may fall behind its engine, in progress
// records, before the engine waits (the generic and the legacy run alike).
inline constexpr size_t kProgressSlots = 64;

// --- The page's documents of the engine's records. ---
json::Value LegacyDiscoveryToDTO(const migrate::LegacyDiscovery& d, const std::string& token);
json::Value LegacyPlanToDTO(const std::string& token, const migrate::LegacyPlan& p);
json::Value LegacyProgressToDTO(const migrate::LegacyProgress& p);
json::Value LegacyTerminalToDTO(const migrate::LegacyTerminalEvent& t);

// The engine functions and outside readers a legacy migration uses; unset
// members take the real ones (CompleteLegacyMigrateDeps).
struct LegacyMigrateDeps {
  std::function<Result<migrate::LegacyDiscovery>(const ctx::Context&,
                                                 const migrate::LegacyDiscoverOptions&)>
      Discover;
  std::function<Result<migrate::LegacyPlan>(const ctx::Context&, const migrate::LegacyDiscovery&,
                                            const std::string& home, const std::string& stamp)>
      Plan;
  std::function<Result<migrate::LegacyPlan>(const ctx::Context&, const migrate::LegacyDiscovery&,
                                            const std::string& kit, const std::string& home,
                                            const std::string& stamp)>
      PlanSelected;
  // The Codex native skills root (global, project folder).
  std::function<Result<std::string>(bool, const std::string&)> CodexSkillsRoot;
  // The kit channel the product home prefers.
  std::function<std::string(const std::string& home)> PreferredChannel;
  std::function<Error(const ctx::Context&, const std::string& home,
                      migrate::LegacyZolvaneInstaller*, const migrate::LegacyProgressSink&,
                      const migrate::LegacyPlan&, const migrate::LegacyExecuteRequest&)>
      Execute;
  // The installer's sign-in and batch functions; LoadSession is also where
  // planning reads the registry address of the account.
  LegacyInstallerDeps Installer;
};
LegacyMigrateDeps CompleteLegacyMigrateDeps(LegacyMigrateDeps d);

// What a legacy migration runs against.
struct LegacyMigrateSetting {
  std::string ZolvaneHome;
  std::string ClaudeHome;
  Error ClaudeHomeErr;
  std::string KitsDir;
  std::string CurrentVersion;
  LegacyMigrateDeps Deps;  // complete
  // The project a discovery scans when the page names none; empty: none.
  std::string DefaultProjectDir;
};

// Which step of a legacy call failed, for a caller that answers each step
// in words of its own; Cause is that step's error without the wrapping the
// returned error adds.
enum class LegacyStep {
  kNone,
  kDecode,            // the request's JSON
  kClaudeHome,        // the Claude Code home could not be resolved
  kCodexRoots,        // a Codex skills root could not be resolved
  kDiscover,          // the discovery itself
  kTakeReview,        // the review store refused or failed the token
  kPlan,              // planning, the install intents or their binding
  kRetain,            // the review store could not keep the result
  kRetainWithInstalls,  // as kRetain, for a full plan with replacement installs
};
struct LegacyFailure {
  LegacyStep Step = LegacyStep::kNone;
  Error Cause;
};

// The Codex skills roots a discovery scans: the global one unless only the
// project is asked for, and the project's when it is.
Result<std::vector<migrate::LegacyCodexSkillsRoot>> ResolvedCodexSkillsRoots(
    const LegacyMigrateSetting& s, const migrate::LegacyDiscoverOptions& opts);

Result<json::Value> DiscoverLegacyKitsFor(const ctx::Context& ctx, const LegacyMigrateSetting& s,
                                          migrate::LegacyReviewStore& store,
                                          const std::string& binding,
                                          const std::string& opts_json,
                                          LegacyFailure* why = nullptr);
Result<json::Value> PlanLegacyKitTransitionFor(const ctx::Context& ctx,
                                               const LegacyMigrateSetting& s,
                                               migrate::LegacyReviewStore& store,
                                               const std::string& binding,
                                               const std::string& request_json,
                                               LegacyFailure* why = nullptr);

// A decoded start request, the reviewed plan it spent and the engine's
// request for it.
struct LegacyRunRequest {
  migrate::LegacyReviewedPlan Reviewed;
  migrate::LegacyExecuteRequest Engine;
};
Result<LegacyRunRequest> TakeLegacyRunRequest(const ctx::Context& ctx,
                                              migrate::LegacyReviewStore& store,
                                              const std::string& binding,
                                              const std::string& request_json,
                                              LegacyFailure* why = nullptr);

// Where a run's documents go. Data gets each progress document, then the
// terminal document (final true); Status gets "open", the terminal status
// (or "failed"), never "closed", which the caller sends once its stream
// entry is gone.
struct LegacyRunSinks {
  std::function<void(const json::Value&, bool final)> Data;
  std::function<void(const std::string&)> Status;
};
// Runs the engine on its own task with a 64-slot queue and forwards from
// this thread; the engine's error is read only after the queue closed.
// Records the "kit.migrate" activity with app (which outlives a stop).
void RunLegacyExecuteLoop(const ctx::Context& stream_ctx, const ctx::Context& app,
                          const LegacyMigrateSetting& s, const LegacyRunRequest& run,
                          const LegacyRunSinks& sinks);

}  // namespace zv::api
