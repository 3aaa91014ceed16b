/*
 * Serves the page's activity feed, usage counts, live event stream and insights calls, turning
 * native results into JSON documents. A page call arrives at a handler in the bound object's
 * method table, which decodes the positional arguments and, for nearly every method, calls
 * ActivityAPI. That class passes the home and the app context held by its stream hub to the feed,
 * index and insights layers. Results come back through the small converters at the top of the
 * file, and errors skip conversion. The live stream is the one path with a thread of its own: a
 * tail fills a bounded queue and the hub's task empties it.
 */
#include "gui/api/activity.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "adapters/framework/homes.h"
#include "gui/api/projects.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "state/overview/overview.h"

namespace zv::api {

namespace {

// Caps the events held between the tail thread and the stream task, so a slow page costs at most
// this many waiting events.
constexpr size_t kActivityQueueSlots = 32;
constexpr std::chrono::seconds kInsightsQueryLimit{10};

const StreamKind kActivityStream{"activity:", "activity-status:", "activity:", false, false};

// Leaves the member out when the text is empty, so the page must treat a missing member and an
// empty one as the same. Members that must be present are written with a plain Set instead.
void SetText(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
// Zero is left out as well. An exit code of 2 yields "exitCode": 2, while an exit code of 0 yields
// no member at all, so the page cannot tell a zero result from an event that never had a code.
void SetCount(json::Object& o, const char* key, int64_t v) {
  if (v != 0) o.Set(key, v);
}

// Passes an error on as it came, without added context, and otherwise picks the
// effectiveness::ToJSON overload for T. A new result type therefore needs such an overload before
// it can be returned through here.
template <typename T>
Result<json::Value> AsJSON(Result<T> r) {
  if (!r.ok()) return r.error();
  return effectiveness::ToJSON(*r);
}

// The list counterpart of AsJSON: it converts element by element, and no work items gives an empty
// array rather than an error.
Result<json::Value> WorkList(Result<std::vector<effectiveness::InsightWork>> r) {
  if (!r.ok()) return r.error();
  json::Array out;
  for (const effectiveness::InsightWork& w : *r) out.push_back(effectiveness::ToJSON(w));
  return json::Value(std::move(out));
}

// Wall-clock milliseconds since the system clock's epoch, the unit in which a missing evaluation
// time is filled in.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A document argument: an object, or null for the empty document; the
// decoder judges its members.
Result<const json::Value*> DocArg(const json::Array& args, size_t i, std::string_view method) {
  // An argument left out is refused, but an explicit null passes. Positions in the message count
  // from one: for i = 2 in CompareInsights it reads "CompareInsights: argument 3 must be an
  // object".
  if (i >= args.size() || !(args[i].is_object() || args[i].is_null()))
    return Error::New(std::string(method) + ": argument " + std::to_string(i + 1) +
                      " must be an object");
  // The pointer refers into the caller's argument array, so it must be decoded before that array
  // goes away; the handlers below do so within the same call.
  return &args[i];
}

}  // namespace

// The id, time and kind are written for every event, and the rest only when set. Members are
// copied one by one, so a new event field stays invisible to the page until it is added here.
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

// Rows keep the order the collector gave them. The rows, total, coverage and schema version are
// present even when nothing was counted, so the page can read them without checking.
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
  // Unlike the sources array, which is sent even when empty, this member appears only if at least
  // one runtime has no parser.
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

// A failed lookup becomes an empty string, so a missing user home does not stop the API from being
// built.
std::string ResolveActivityClaudeHome() {
  Result<std::string> home = framework::ResolveClaudeHomeFromEnv();
  return home.ok() ? *home : std::string();
}

// Members are initialized in their declaration order, not in the order of this list. insights_
// reads the member home_, because the parameter has been moved from by then, so home_ must stay
// declared ahead of insights_ in the class.
ActivityAPI::ActivityAPI(ctx::Context app, std::string home, std::string claude_home,
                         EmitFunc emit)
    : home_(std::move(home)),
      claudeHome_(std::move(claude_home)),
      insights_{home_, {}},
      hub_(std::make_shared<StreamHub>(kActivityStream, std::move(app), std::move(emit))) {}

// The limit is clamped into the range of an int before the read: -5 becomes 0, and 3000000000
// becomes INT_MAX instead of wrapping in the cast. One unreadable feed fails the whole call, with
// "activity: list" added to the error.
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
  // The window is parsed first, so a malformed one is refused before the index reader is built,
  // and its error does not carry the "activity: stats" context.
  ZV_ASSIGN_OR_RETURN(std::chrono::nanoseconds span, skillstats::ParseWindow(window));
  analyticsindex::LiveReader reader(analyticsindex::DefaultIndexConfig(home_, claudeHome_));
  skillstats::Options opts;
  opts.ZolvaneHome = home_;
  opts.ClaudeHome = claudeHome_;
  opts.Runtime = runtime;
  opts.Kit = kit;
  opts.Window = span;
  opts.Now = std::chrono::system_clock::now();
  // Only a pointer is handed over: the reader is a local of this method and has to outlive the
  // Collect call, even though the options themselves are moved into it.
  opts.Index = &reader;
  opts.RequireIndex = require_index;
  Result<skillstats::Stats> stats = skillstats::Collect(hub_->AppContext(), std::move(opts));
  if (!stats.ok()) return Wrap(stats.error(), "activity: stats");
  return ActivityStatsToDTO(*stats);
}

// The task body captures a copy of the home and not this object, so a running stream does not
// depend on the ActivityAPI staying alive.
Error ActivityAPI::StartActivityStream(const std::string& id) {
  return hub_->Start(id, [home = home_](const ctx::Context& sctx, const ItemSink& emit) {
    // The queue and the flag are shared with the reader thread by reference. Both must be declared
    // before the thread and stay in scope until it is joined.
    activitylog::EventQueue queue(kActivityQueueSlots);
    std::atomic<bool> tail_done{false};
    // The tail never waits on the queue; this task drains it at its own pace.
    std::thread reader([&] {
      (void)activitylog::Tail(sctx, home, queue);
      // Set whatever Tail returned, since its result is discarded. A tail that fails therefore
      // ends the stream the same way as one that was cancelled.
      tail_done.store(true);
    });
    for (;;) {
      // Read the flag before the pop, so an event the tail pushed just
      // before it ended is still drained.
      const bool ended = tail_done.load();
      // The timed wait lets the loop look at the flag again when the feed is quiet; an untimed
      // wait could block for good once the tail has ended.
      std::optional<activitylog::Event> e = queue.Pop(std::chrono::milliseconds(50));
      if (e) {
        emit(ActivityEventToDTO(*e));
        continue;
      }
      // Leaves only when the flag was already set before a pop that found nothing. If the tail
      // pushes its last event and ends just after the load, this round sees ended as false and
      // emits the event, and the next round sees true with an empty queue and breaks. The loop
      // does not check the context itself; it relies on Tail returning.
      if (ended) break;
    }
    // Required before the locals go out of scope: destroying a thread that is still joinable
    // terminates the process.
    reader.join();
    return std::string("closed");
  });
}

Error ActivityAPI::StopActivityStream(const std::string& id) { return hub_->Stop(id); }

Result<json::Value> ActivityAPI::GetInsights(const effectiveness::Query& q) const {
  ctx::Cancellable limited = ctx::WithTimeout(hub_->AppContext(), kInsightsQueryLimit);
  Result<effectiveness::Report> report = insights_.Query(limited.ctx, q);
  // Reached on success and on failure alike, as nothing returns between the query and this line,
  // so the timeout context is released either way.
  limited.cancel();
  return AsJSON(std::move(report));
}

// This and the remaining insights calls run on the app context directly; the query limit applies
// to GetInsights alone.
Result<json::Value> ActivityAPI::GetInsightEvidence(const std::string& execution_id) const {
  return AsJSON(insights_.Evidence(hub_->AppContext(), execution_id));
}

Result<json::Value> ActivityAPI::SetInsightConsent(const effectivenessmodel::Consent& c) const {
  // The service keeps sharing only with collection and stamps its own
  // policy version and time, so the page is shown what was stored.
  ZV_TRY_STATUS(insights_.SetConsent(hub_->AppContext(), c));
  // A second service call: an error from it comes after the change was accepted, so a failed reply
  // here does not mean the consent is as it was.
  return AsJSON(insights_.Consent(hub_->AppContext()));
}

// Taken by value so the gaps can be filled in without touching the caller's copy. An id or time
// the page did supply is kept, and a time of 0 counts as not supplied.
Error ActivityAPI::RecordInsightEvaluation(effectivenessmodel::Evaluation e) const {
  if (e.ID.empty()) e.ID = effectiveness::NewID();
  if (e.CreatedAt == 0) e.CreatedAt = NowMillis();
  return insights_.Record(hub_->AppContext(), {}, {std::move(e)});
}

Result<json::Value> ActivityAPI::CompareInsights(const std::string& baseline,
                                                 const std::string& candidate,
                                                 const effectiveness::Query& q) const {
  return AsJSON(insights_.Compare(hub_->AppContext(), baseline, candidate, q));
}

Result<json::Value> ActivityAPI::CollectInsights(const std::string& runtime) const {
  return AsJSON(insights_.CollectConfigured(hub_->AppContext(), runtime));
}

Result<json::Value> ActivityAPI::PreviewInsightContribution(const std::string& month) const {
  return AsJSON(insights_.PreviewContribution(hub_->AppContext(), month));
}

// The request is only unpacked here; the digest is not compared with any earlier preview but
// handed to the service along with the month and endpoint.
Result<json::Value> ActivityAPI::SubmitInsightContribution(
    const effectiveness::ContributionSubmitRequest& r) const {
  return AsJSON(insights_.SubmitContribution(hub_->AppContext(), r.Month, r.Digest, r.Endpoint));
}

Result<json::Value> ActivityAPI::ListInsightWork(const effectiveness::Query& q) const {
  return WorkList(insights_.ListInsightWork(hub_->AppContext(), q));
}

Result<json::Value> ActivityAPI::CreateInsightWork(
    const effectiveness::InsightWorkRequest& r) const {
  // The page's one wording for a project it names; nothing is planned for
  // a project that is not registered.
  Result<projectregistry::Entry> project =
      LookupProjectByName(hub_->AppContext(), home_, r.ProjectID);
  // The lookup serves purely as a gate: the entry it finds is not used, and the request goes on to
  // the service as the page sent it.
  if (!project.ok()) return project.error();
  return AsJSON(insights_.CreateInsightWork(hub_->AppContext(), r));
}

// Takes the same request type as creation but does no project lookup first, so the service alone
// judges the project named in it.
Result<json::Value> ActivityAPI::UpdateInsightWork(
    const effectiveness::InsightWorkRequest& r) const {
  return AsJSON(insights_.UpdateInsightWork(hub_->AppContext(), r));
}

Result<json::Value> ActivityAPI::VerifyInsightWork(
    const effectiveness::VerifyInsightWorkRequest& r) const {
  return AsJSON(insights_.VerifyInsightWork(hub_->AppContext(), r));
}

// Builds the table from method name to handler. Each handler holds its own shared pointer, so the
// API lives as long as the object does. Arguments are read in order and the first bad one ends the
// call before the API is reached. The name passed to the argument readers goes into their
// messages, so keep it equal to the table key when copying a handler.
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
  // The one handler that bypasses ActivityAPI's methods: it takes just the home from it, reads the
  // overview directly and ignores any arguments.
  obj->Methods["GetOverview"] = [api](const json::Array&) -> Result<json::Value> {
    return overview::Snapshot(api->Home(), std::chrono::system_clock::now());
  };
  obj->Methods["StartActivityStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StartActivityStream"));
    ZV_TRY_STATUS(api->StartActivityStream(id));
    // Calls that report only success or failure answer with a default JSON value once the status
    // is known to be good.
    return json::Value();
  };
  obj->Methods["StopActivityStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StopActivityStream"));
    ZV_TRY_STATUS(api->StopActivityStream(id));
    return json::Value();
  };
  // The insights pass-through: each document argument decoded strictly,
  // the answer as the service's document.
  obj->Methods["GetInsights"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "GetInsights"));
    ZV_ASSIGN_OR_RETURN(effectiveness::Query q, effectiveness::QueryFromJSON(*doc));
    return api->GetInsights(q);
  };
  obj->Methods["GetInsightEvidence"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "GetInsightEvidence"));
    return api->GetInsightEvidence(id);
  };
  obj->Methods["SetInsightConsent"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "SetInsightConsent"));
    ZV_ASSIGN_OR_RETURN(effectivenessmodel::Consent c, effectiveness::ConsentFromJSON(*doc));
    return api->SetInsightConsent(c);
  };
  obj->Methods["RecordInsightEvaluation"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "RecordInsightEvaluation"));
    ZV_ASSIGN_OR_RETURN(effectivenessmodel::Evaluation e, effectiveness::EvaluationFromJSON(*doc));
    ZV_TRY_STATUS(api->RecordInsightEvaluation(std::move(e)));
    return json::Value();
  };
  obj->Methods["CompareInsights"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string baseline, StringArg(a, 0, "CompareInsights"));
    ZV_ASSIGN_OR_RETURN(std::string candidate, StringArg(a, 1, "CompareInsights"));
    // The document comes last here, after two strings, so its index is 2 and not 0 as in the other
    // document methods.
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 2, "CompareInsights"));
    ZV_ASSIGN_OR_RETURN(effectiveness::Query q, effectiveness::QueryFromJSON(*doc));
    return api->CompareInsights(baseline, candidate, q);
  };
  obj->Methods["CollectInsights"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string runtime, StringArg(a, 0, "CollectInsights"));
    return api->CollectInsights(runtime);
  };
  obj->Methods["PreviewInsightContribution"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string month, StringArg(a, 0, "PreviewInsightContribution"));
    return api->PreviewInsightContribution(month);
  };
  obj->Methods["SubmitInsightContribution"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "SubmitInsightContribution"));
    ZV_ASSIGN_OR_RETURN(effectiveness::ContributionSubmitRequest r,
                        effectiveness::ContributionSubmitRequestFromJSON(*doc));
    return api->SubmitInsightContribution(r);
  };
  obj->Methods["ListInsightWork"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "ListInsightWork"));
    ZV_ASSIGN_OR_RETURN(effectiveness::Query q, effectiveness::QueryFromJSON(*doc));
    return api->ListInsightWork(q);
  };
  obj->Methods["CreateInsightWork"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "CreateInsightWork"));
    // Creation and update share this decoder, so a rule added to it affects both methods.
    ZV_ASSIGN_OR_RETURN(effectiveness::InsightWorkRequest r,
                        effectiveness::InsightWorkRequestFromJSON(*doc));
    return api->CreateInsightWork(r);
  };
  obj->Methods["UpdateInsightWork"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "UpdateInsightWork"));
    ZV_ASSIGN_OR_RETURN(effectiveness::InsightWorkRequest r,
                        effectiveness::InsightWorkRequestFromJSON(*doc));
    return api->UpdateInsightWork(r);
  };
  obj->Methods["VerifyInsightWork"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Value* doc, DocArg(a, 0, "VerifyInsightWork"));
    ZV_ASSIGN_OR_RETURN(effectiveness::VerifyInsightWorkRequest r,
                        effectiveness::VerifyInsightWorkRequestFromJSON(*doc));
    return api->VerifyInsightWork(r);
  };
  return obj;
}

}  // namespace zv::api
