// The dashboard's migration routes: the page moves content from a migration
// source (the legacy product's folders, an existing product home, folders
// the user names) into a target folder in three POSTs: discover the
// candidates, reconcile one against a target into a plan of file
// operations, and execute that plan on an event stream the page watches.
//
// State lives per route table and only in memory: the latest discovery
// (one slot, shared by every caller, replaced by each discover), and the
// reconciled plans (32 at most, 10 minutes each), so a run executes exactly
// the plan the page showed and the same plan may run again until it
// expires. The stream sends "event: progress" and "event: terminal" frames
// without ids, each flushed at once; a client that leaves cancels the run,
// whose outcome is still drained and recorded as one "kit.migrate" write
// in the activity feed.
#pragma once

#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"
#include "state/migrate/discover.h"
#include "state/migrate/execute.h"
#include "state/migrate/plancache.h"

namespace zv::dashboardroutes {

// The engine the routes drive; the real one unless a test replaces a step.
struct MigrateEngine {
  std::function<Result<migrate::Discovery>(const ctx::Context&, const migrate::DiscoverOpts&)>
      Discover = migrate::Discover;
  std::function<Error(const ctx::Context&, const std::string& target, const migrate::ProgressSink&,
                      const migrate::Plan&, const migrate::ExecuteRequest&)>
      Execute = migrate::Execute;
  migrate::PlanCache::Clock Clock;  // unset: the wall clock
};

// The head of a migration event stream (status 200, an event-stream type,
// no caching or proxy buffering), flushed; then each frame with
// WriteMigrateFrame: "event: <event>" and one data line, flushed at once.
void StartMigrateStream(dashboardserver::ResponseWriter& w);
void WriteMigrateFrame(dashboardserver::ResponseWriter& w, std::string_view event,
                       const json::Value& v);

// Adds /api/migrate/discover, /api/migrate/reconcile and
// /api/migrate/execute.
void RegisterMigrateRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                           MigrateEngine engine = {});

}  // namespace zv::dashboardroutes
