#include "gui/api/activity.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "adapters/framework/homes.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "state/overview/overview.h"

namespace zv::api {

namespace {

constexpr size_t kActivityQueueSlots = 32;

const StreamKind kActivityStream{"activity:", "activity-status:", "activity:", false, false};

void SetText(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
void SetCount(json::Object& o, const char* key, int64_t v) {
  if (v != 0) o.Set(key, v);
}

}  // namespace

json::Value ActivityEventToDTO(const activitylog::Event& e) {
  json::Object o;
  o.Set("id", e.ID);
  o.Set("ts", e.Timestamp);
  o.Set("kind", e.Kind);
  SetText(o, "skill", e.Skill);
  SetText(o, "runtime", e.Runtime);
  SetCount(o, "durationMs", e.DurationMS);
  SetCount(o, "exitCode", e.ExitCode);
  SetText(o, "operation", e.Operation);
  SetText(o, "scope", e.Scope);
  SetText(o, "kit", e.Kit);
  SetCount(o, "fileCount", e.FileCount);
  SetText(o, "snapshotId", e.SnapshotID);
  return json::Value(std::move(o));
}

json::Value ActivityStatsToDTO(const skillstats::Stats& s) {
  json::Array rows;
  for (const skillstats::Row& r : s.Rows) {
    json::Object o;
    o.Set("skill", r.Skill);
    SetText(o, "kit", r.Kit);
    o.Set("runtime", r.Runtime);
    o.Set("source", r.Source);
    o.Set("dateBucket", r.DateBucket);
    o.Set("status", r.Status);
    o.Set("durationBucket", r.DurationBucket);
    o.Set("count", r.Count);
    rows.push_back(json::Value(std::move(o)));
  }
  json::Array sources;
  for (const skillstats::SourceCoverage& c : s.Coverage.Sources) {
    sources.push_back(json::Value(
        json::Object{{"source", c.Source}, {"parsed", c.Parsed}, {"skipped", c.Skipped}}));
  }
  json::Object cov;
  cov.Set("sources", json::Value(std::move(sources)));
  if (!s.Coverage.NoParserRuntimes.empty()) {
    json::Array rt;
    for (const std::string& r : s.Coverage.NoParserRuntimes) rt.push_back(json::Value(r));
    cov.Set("noParserRuntimes", json::Value(std::move(rt)));
  }
  json::Object o;
  o.Set("rows", json::Value(std::move(rows)));
  o.Set("total", s.Total);
  o.Set("coverage", json::Value(std::move(cov)));
  o.Set("schemaVersion", s.SchemaVersion);
  SetText(o, "indexState", s.IndexState);
  return json::Value(std::move(o));
}

std::string ResolveActivityClaudeHome() {
  Result<std::string> home = framework::ResolveClaudeHomeFromEnv();
  return home.ok() ? *home : std::string();
}

ActivityAPI::ActivityAPI(ctx::Context app, std::string home, std::string claude_home,
                         EmitFunc emit)
    : home_(std::move(home)),
      claudeHome_(std::move(claude_home)),
      hub_(std::make_shared<StreamHub>(kActivityStream, std::move(app), std::move(emit))) {}

Result<json::Value> ActivityAPI::ListActivity(int64_t limit, const std::string& since) {
  // The feed reader takes an int; anything beyond it is "all of them" anyway.
  const int n = limit > INT_MAX ? INT_MAX : static_cast<int>(limit < 0 ? 0 : limit);
  Result<std::vector<activitylog::Event>> events =
      activitylog::ReadSince(hub_->AppContext(), home_, since, n);
  if (!events.ok()) return Wrap(events.error(), "activity: list");
  json::Array out;
  out.reserve(events->size());
  for (const activitylog::Event& e : *events) out.push_back(ActivityEventToDTO(e));
  return json::Value(std::move(out));
}

Result<json::Value> ActivityAPI::GetActivityStats(const std::string& runtime,
                                                  const std::string& kit,
                                                  const std::string& window, bool require_index) {
  ZV_ASSIGN_OR_RETURN(std::chrono::nanoseconds span, skillstats::ParseWindow(window));
  analyticsindex::LiveReader reader(analyticsindex::DefaultIndexConfig(home_, claudeHome_));
  skillstats::Options opts;
  opts.ZolvaneHome = home_;
  opts.ClaudeHome = claudeHome_;
  opts.Runtime = runtime;
  opts.Kit = kit;
  opts.Window = span;
  opts.Now = std::chrono::system_clock::now();
  opts.Index = &reader;
  opts.RequireIndex = require_index;
  Result<skillstats::Stats> stats = skillstats::Collect(hub_->AppContext(), std::move(opts));
  if (!stats.ok()) return Wrap(stats.error(), "activity: stats");
  return ActivityStatsToDTO(*stats);
}

Error ActivityAPI::StartActivityStream(const std::string& id) {
  return hub_->Start(id, [home = home_](const ctx::Context& sctx, const ItemSink& emit) {
    activitylog::EventQueue queue(kActivityQueueSlots);
    std::atomic<bool> tail_done{false};
    // The tail never waits on the queue; this task drains it at its own pace.
    std::thread reader([&] {
      (void)activitylog::Tail(sctx, home, queue);
      tail_done.store(true);
    });
    for (;;) {
      // Read the flag before the pop, so an event the tail pushed just
      // before it ended is still drained.
      const bool ended = tail_done.load();
      std::optional<activitylog::Event> e = queue.Pop(std::chrono::milliseconds(50));
      if (e) {
        emit(ActivityEventToDTO(*e));
        continue;
      }
      if (ended) break;
    }
    reader.join();
    return std::string("closed");
  });
}

Error ActivityAPI::StopActivityStream(const std::string& id) { return hub_->Stop(id); }

std::shared_ptr<BoundObject> NewActivityAPIObject(std::shared_ptr<ActivityAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ActivityAPI";
  obj->Methods["ListActivity"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(int64_t limit, IntArg(a, 0, "ListActivity"));
    ZV_ASSIGN_OR_RETURN(std::string since, StringArg(a, 1, "ListActivity"));
    return api->ListActivity(limit, since);
  };
  obj->Methods["GetActivityStats"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string runtime, StringArg(a, 0, "GetActivityStats"));
    ZV_ASSIGN_OR_RETURN(std::string kit, StringArg(a, 1, "GetActivityStats"));
    ZV_ASSIGN_OR_RETURN(std::string window, StringArg(a, 2, "GetActivityStats"));
    ZV_ASSIGN_OR_RETURN(bool require, BoolArg(a, 3, "GetActivityStats"));
    return api->GetActivityStats(runtime, kit, window, require);
  };
  obj->Methods["GetOverview"] = [api](const json::Array&) -> Result<json::Value> {
    return overview::Snapshot(api->Home(), std::chrono::system_clock::now());
  };
  obj->Methods["StartActivityStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StartActivityStream"));
    ZV_TRY_STATUS(api->StartActivityStream(id));
    return json::Value();
  };
  obj->Methods["StopActivityStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StopActivityStream"));
    ZV_TRY_STATUS(api->StopActivityStream(id));
    return json::Value();
  };
  return obj;
}

}  // namespace zv::api
