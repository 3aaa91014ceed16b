// MigrateAPI: the desktop page's way to move content from a migration source
// (the legacy product's folders, an existing product home, a folder the
// user names) into a target folder, in three steps: discover the sources,
// reconcile one against a target into a plan of file operations, and run
// that plan on a stream the page names while progress arrives as events.
//
// The object keeps the latest discovery and the reconciled plans (32 at
// most, 10 minutes each) between calls, so a run executes exactly the plan
// the page showed. Each run forwards the engine's progress through a
// bounded queue on one emitting task: "open", the progress documents, the
// terminal document and its status, "closed" last. The engine's own error
// is read only once its queue has closed, and becomes a "failed" terminal
// with zero counts when no terminal came. Every finished run is recorded in
// the activity feed as "kit.migrate". The legacy kit operations (their
// logic in gui/api/legacymigrate.h) hold their review tokens in memory
// here. The stream table is shared by every stream kind of this object:
// one stream per id, and either stop method stops either kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "base/strutil/keycase.h"
#include "gui/api/dispatch.h"
#include "gui/api/legacymigrate.h"
#include "gui/api/streams.h"
#include "state/migrate/discover.h"
#include "state/migrate/execute.h"
#include "state/migrate/legacyreview.h"
#include "state/migrate/plancache.h"

namespace zv::api {

// The page's documents of the migration records, in one place, in either
// key case.
json::Value MigrationDiscoveryToDTO(const migrate::Discovery& d,
                                    strutil::KeyCase keys = strutil::KeyCase::kCamel);
json::Value MigrationPlanToDTO(const migrate::Plan& p,
                               strutil::KeyCase keys = strutil::KeyCase::kCamel);
json::Value MigrationProgressToDTO(const migrate::Progress& p,
                                   strutil::KeyCase keys = strutil::KeyCase::kCamel);
json::Value MigrationTerminalToDTO(const migrate::TerminalEvent& t,
                                   strutil::KeyCase keys = strutil::KeyCase::kCamel);

class MigrateAPI {
 public:
  // The engine a run uses; migrate::Execute unless a test replaces it.
  using Engine = std::function<Error(const ctx::Context&, const std::string& target,
                                     const migrate::ProgressSink&, const migrate::Plan&,
                                     const migrate::ExecuteRequest&)>;

  MigrateAPI(ctx::Context app, std::string home, std::string claude_home, std::string kits_dir,
             EmitFunc emit, std::string version, migrate::PlanCache::Clock clock = {});
  ~MigrateAPI();
  MigrateAPI(const MigrateAPI&) = delete;
  MigrateAPI& operator=(const MigrateAPI&) = delete;

  void SetClaudeHomeError(Error err) { claudeHomeErr_ = std::move(err); }
  Error SetEmitter(ctx::Context app, EmitFunc emit);
  void SetEngine(Engine engine) { engine_ = std::move(engine); }
  // Replaces the legacy engine functions (unset members: the real ones).
  void SetLegacyDeps(LegacyMigrateDeps deps) {
    legacyDeps_ = CompleteLegacyMigrateDeps(std::move(deps));
  }

  Result<json::Value> Discover(const std::string& opts_json);
  Result<json::Value> Reconcile(const std::string& target_json);
  Error StartMigrateStream(const std::string& stream_id, const std::string& request_json);
  void StopMigrateStream(const std::string& stream_id);

  Result<json::Value> DiscoverLegacyKits(const std::string& opts_json);
  Result<json::Value> PlanLegacyKitTransition(const std::string& request_json);
  Error StartLegacyKitMigrateStream(const std::string& stream_id, const std::string& request_json);
  void StopLegacyKitMigrateStream(const std::string& stream_id) { StopMigrateStream(stream_id); }
  // Cancels every open stream (window shutdown).
  void CancelAll();
  // Waits for every run started so far (shutdown and tests).
  void Join();

 private:
  ctx::Context AppCtx() const;
  EmitFunc AppEmit() const;
  void RunExecuteLoop(const ctx::Context& stream_ctx, const std::string& id, migrate::Plan plan,
                      migrate::ExecuteRequest req);
  void RecordMigrateActivity(const migrate::TerminalEvent& t) const;
  // Claims the id in the stream table: the stream's context, or the
  // already-active refusal.
  Result<ctx::Cancellable> OpenStream(const std::string& id);
  void Spawn(std::function<void()> task);
  LegacyMigrateSetting LegacySetting() const;

  std::string zvHome_;
  std::string claudeHome_;
  Error claudeHomeErr_;
  std::string kitsDir_;
  std::string currentVersion_;
  mutable std::shared_mutex emitMu_;
  ctx::Context ctx_;
  EmitFunc emit_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>> streams_;
  migrate::PlanCache planCache_;
  mutable std::shared_mutex lastDiscMu_;
  std::optional<migrate::Discovery> lastDisc_;
  Engine engine_;
  migrate::LegacyReviewStore legacyReview_;
  LegacyMigrateDeps legacyDeps_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

std::shared_ptr<BoundObject> BindMigrateAPI(std::shared_ptr<MigrateAPI> migrate);

}  // namespace zv::api
