/*
 * Serves the page its session lists, session details, statistics and live message streams, and
 * runs the redaction of session files. The binding functions at the end unpack positional
 * arguments and hand them to SessionsAPI or RedactSessions. Listing, detail and stream calls first
 * resolve the project name to its registry entry, then ask the sessions library. Summaries,
 * details and streamed messages pass through converters that share one camelCase form. The stream
 * hub holds the application context that the other methods borrow, while the summary cache is
 * loaded at first use and shared by the length listing and the purge.
 */
#include "gui/api/sessions.h"

#include <climits>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "gui/api/projects.h"
#include "gui/api/vaultdocs.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/sessionrecords.h"
#include "platform/env/env.h"

namespace zv::api {

namespace {

// Bounds one statistics collection at three minutes, on top of whatever ends the application
// context. Listing, detail and redaction calls do not use it.
constexpr auto kStatsTimeLimit = std::chrono::seconds(180);

const StreamKind kSessionStream{"session:", "session-status:", "sessions:", false, false};

// The window's spelling: camelCase (the page's window transport respells
// it in the routes' snake_case), a summary with its title and runtime
// (source), a detail with its runtime, a usage with every count.
using F = sessions::SessionField;
constexpr F kWindowSummary[] = {
    F::kId,        F::kProjectId,    F::kTitle,      F::kSource,     F::kStartedAt,
    F::kEndedAt,   F::kMessageCount, F::kModel,      F::kDurationMs, F::kLastMessagePreview,
    F::kSizeBytes, F::kToolCalls,    F::kSkillsUsed, F::kUsage,      F::kSubagents};
constexpr F kWindowMessage[] = {F::kUuid,       F::kType,     F::kTimestamp, F::kRole,
                                F::kContent,    F::kToolName, F::kToolUseId, F::kParentToolUseId,
                                F::kParentUuid, F::kCallId,   F::kModel,     F::kIsSidechain,
                                F::kUsage};
constexpr F kWindowDetail[] = {F::kId,         F::kProjectId, F::kSource, F::kStartedAt,
                               F::kModel,      F::kUsage,     F::kCwd,    F::kGitBranch,
                               F::kIsWorktree, F::kMessages,  F::kCursor, F::kParseErrors};
// The usage, summary, message and detail converters all pass this one form, so a member added to
// or dropped from the arrays above changes what the page receives everywhere that record appears.
// A streamed message therefore has the same spelling as one built by SessionMessageToDTO anywhere
// else.
constexpr sessions::SessionForm kWindowForm{.Keys = strutil::KeyCase::kCamel,
                                            .Usage = sessions::kSessionUsageMembers,
                                            .Subagent = sessions::kSessionSubagentMembers,
                                            .Summary = kWindowSummary,
                                            .Block = sessions::kSessionBlockMembers,
                                            .Message = kWindowMessage,
                                            .Detail = kWindowDetail};

// Leaves the member out when the text is empty, so the page has to treat an absent key as "nothing
// known" and not expect an empty string.
void SetText(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}
// An empty map gives an empty object and not a missing member, so the page can read the counts
// without testing for them first.
json::Value CountMap(const std::map<std::string, int>& m) {
  json::Object o;
  for (const auto& [k, n] : m) o.Set(k, n);
  return json::Value(std::move(o));
}
// Limits a 64-bit number from the page to the int range. A plain cast would wrap: 4294967297 would
// become 1, a believable but wrong limit, while here it becomes 2147483647.
int ClampInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
// Zero and negative values give the clock's epoch, which is how ListSessions asks for no lower
// bound. A positive value counts milliseconds from that epoch, so 1000 means one second after it.
std::chrono::system_clock::time_point SinceBound(int64_t since_ms) {
  if (since_ms <= 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(since_ms));
}

// A request member of one type, or absent; a member of another type is the
// page's fault and is named.
Result<std::string> TextMember(const json::Object& o, std::string_view key) {
  // Absent, null and "" all reach the caller as an empty string, so an option cannot tell "not
  // given" from "given empty". The error prefix is fixed, which ties this helper to the statistics
  // request; the two helpers below take theirs as a parameter.
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Error::New("sessions stats: " + std::string(key) + " must be a string");
  return v->as_string();
}
Result<bool> FlagMember(const json::Object& o, std::string_view key, std::string_view what) {
  const json::Value* v = o.Find(key);
  // An absent or null flag means false, so the page has to ask for each option outright. Numbers
  // and texts such as 1 or "true" are refused, not converted.
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return Error::New(std::string(what) + ": " + std::string(key) + " must be a boolean");
  return v->as_bool();
}
Result<std::vector<std::string>> TextList(const json::Object& o, std::string_view key,
                                          std::string_view what) {
  std::vector<std::string> out;
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Error::New(std::string(what) + ": " + std::string(key) + " must be a list of strings");
  for (const json::Value& e : v->as_array()) {
    // One element of another type, null included, refuses the whole list; the texts gathered so
    // far are dropped, so a request never runs on part of its filter.
    if (!e.is_string()) return Error::New(std::string(what) + ": " + std::string(key) + " must be a list of strings");
    out.push_back(e.as_string());
  }
  return out;
}

}  // namespace

json::Value SessionUsageToDTO(const sessions::Usage& u) {
  return sessions::SessionUsageRecord(u, kWindowForm);
}

json::Value SessionSummaryToDTO(const sessions::Summary& s) {
  return sessions::SessionSummaryRecord(s, kWindowForm);
}

json::Value SessionMessageToDTO(const sessions::Message& m) {
  return sessions::SessionMessageRecord(m, kWindowForm);
}

json::Value SessionDetailToDTO(const sessions::Session& s) {
  return sessions::SessionDetailRecord(s, kWindowForm);
}

// Flattens the report into one object. Rows, provenance and coverage are present even when empty,
// while a row's runtime and the report's indexState are left out when they have no text.
json::Value SessionStatsToDTO(const sessionstats::StatsReport& r) {
  json::Array rows;
  for (const sessionstats::Row& row : r.Rows) {
    json::Object o;
    o.Set("metric", row.Metric);
    o.Set("dimension", row.Dimension);
    o.Set("key", row.Key);
    o.Set("label", row.Label);
    SetText(o, "runtime", row.Runtime);
    o.Set("value", row.Value);
    o.Set("quality", row.Quality);
    rows.push_back(json::Value(std::move(o)));
  }
  json::Object prov;
  // Provenance nests two levels, metric and then runtime, with the quality as the leaf: a metric
  // measured for two runtimes gives one member holding an object of two.
  for (const auto& [metric, by_runtime] : r.Provenance) {
    json::Object inner;
    for (const auto& [runtime, quality] : by_runtime) inner.Set(runtime, quality);
    prov.Set(metric, json::Value(std::move(inner)));
  }
  json::Array cov;
  for (const sessionstats::SourceCoverage& c : r.Coverage) {
    cov.push_back(json::Value(
        json::Object{{"source", c.Source}, {"parsed", c.Parsed}, {"skipped", c.Skipped}}));
  }
  json::Object o;
  o.Set("rows", json::Value(std::move(rows)));
  o.Set("total", r.Total);
  o.Set("metric", r.Metric);
  o.Set("dimension", r.Dimension);
  o.Set("provenance", json::Value(std::move(prov)));
  o.Set("coverage", json::Value(std::move(cov)));
  o.Set("schemaVersion", r.SchemaVersion);
  o.Set("sourceScope", r.SourceScope);
  SetText(o, "indexState", r.IndexState);
  return json::Value(std::move(o));
}

// Gives the totals for the run first and then one entry for each file, with replacement counts at
// both levels. The two optional lists, skipped and backups, appear only when they have entries,
// but files is set even when it is empty.
json::Value SessionRedactReportToDTO(const sessionredact::Report& r) {
  json::Object o;
  o.Set("schemaVersion", r.SchemaVersion);
  o.Set("dryRun", r.DryRun);
  o.Set("filesScanned", r.FilesScanned);
  o.Set("filesChanged", r.FilesChanged);
  o.Set("replacements", CountMap(r.Replacements));
  if (!r.Skipped.empty()) {
    json::Array skipped;
    for (const sessionredact::SkippedFile& s : r.Skipped) {
      skipped.push_back(json::Value(json::Object{{"path", s.Path}, {"reason", s.Reason}}));
    }
    o.Set("skipped", json::Value(std::move(skipped)));
  }
  if (!r.Backups.empty()) {
    json::Array backups;
    // Each backup keeps its id together with its own path and root path, so the page can name a
    // backup without matching it to an entry in files.
    for (const sessionredact::BackupRef& b : r.Backups) {
      backups.push_back(
          json::Value(json::Object{{"id", b.ID}, {"path", b.Path}, {"rootPath", b.RootPath}}));
    }
    o.Set("backups", json::Value(std::move(backups)));
  }
  json::Array files;
  for (const sessionredact::FileReport& f : r.Files) {
    json::Object e;
    e.Set("projectId", f.ProjectID);
    e.Set("sessionId", f.SessionID);
    e.Set("path", f.Path);
    e.Set("linesScanned", f.LinesScanned);
    e.Set("malformedLines", f.MalformedLines);
    e.Set("changed", f.Changed);
    e.Set("replacements", CountMap(f.Replacements));
    files.push_back(json::Value(std::move(e)));
  }
  o.Set("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

// Answers a path in every case, so callers need no error branch. When the home cannot be resolved
// the error is dropped and a fixed name under the temporary folder stands in; nothing here creates
// that folder.
std::string DefaultSessionsClaudeHome() {
  Result<std::string> home = framework::ResolveClaudeHomeFromEnv();
  if (home.ok()) return *home;
  return pathx::Join({env::TempDir(), "zolvane-unavailable-claude-home"});
}

// The context and the emitter move into the hub and no second copy is kept here, so the methods
// below fetch the context back through hub_->AppContext().
SessionsAPI::SessionsAPI(ctx::Context app, std::string home, std::string claude_home,
                         EmitFunc emit)
    : home_(std::move(home)),
      claudeHome_(std::move(claude_home)),
      hub_(std::make_shared<StreamHub>(kSessionStream, std::move(app), std::move(emit))) {}

// Loads the cache at the first call and hands out the same pointer afterwards; call_once makes
// simultaneous first calls wait for one load. With an empty home the pointer stays null for the
// life of the object, so callers must test it. The object keeps ownership: do not delete the
// pointer or keep it longer than the SessionsAPI.
sessions::SummaryCache* SessionsAPI::SessionSummaryCache() {
  std::call_once(cacheOnce_, [this] {
    if (!home_.empty()) cache_ = sessions::SummaryCache::Load(pathx::Join({home_, "cache", "analytics"}));
  });
  return cache_.get();
}

// Goes through SessionSummaryCache, so it purges the very instance the length listing uses and may
// load it first. Without a home there is nothing to purge and the call succeeds.
Error SessionsAPI::PurgeSummaryCache() {
  sessions::SummaryCache* cache = SessionSummaryCache();
  return cache ? cache->Purge() : Error();
}

// Does the work for both summary listings. An unknown project and a failed read both come back
// under the prefix "sessions: list", and a project with no sessions gives an empty array.
Result<json::Value> SessionsAPI::List(const std::string& project, int64_t since_ms) {
  const ctx::Context ctx = hub_->AppContext();
  Result<projectregistry::Entry> entry = LookupProjectByName(ctx, home_, project);
  if (!entry.ok()) return Wrap(entry.error(), "sessions: list");
  // The null argument is the place of the summary cache: this listing leaves the object's cache
  // alone, unlike ListSessionLengthsSince.
  Result<std::vector<sessions::Summary>> list = sessions::ListSessionsCached(
      ctx, claudeHome_, entry->Dir, entry->Name, nullptr, SinceBound(since_ms));
  if (!list.ok()) return Wrap(list.error(), "sessions: list");
  json::Array out;
  for (const sessions::Summary& s : *list) out.push_back(SessionSummaryToDTO(s));
  return json::Value(std::move(out));
}

Result<json::Value> SessionsAPI::ListSessions(const std::string& project) { return List(project, 0); }

Result<json::Value> SessionsAPI::ListSessionsSince(const std::string& project, int64_t since_ms) {
  return List(project, since_ms);
}

// A lighter listing that answers only the start and duration of each session. It reads through the
// shared summary cache, which may be null when there is no home.
Result<json::Value> SessionsAPI::ListSessionLengthsSince(const std::string& project,
                                                         int64_t since_ms) {
  const ctx::Context ctx = hub_->AppContext();
  Result<projectregistry::Entry> entry = LookupProjectByName(ctx, home_, project);
  if (!entry.ok()) return Wrap(entry.error(), "sessions: list lengths");
  sessions::SummaryCache* cache = SessionSummaryCache();
  Result<std::vector<sessions::Summary>> list = sessions::ListSessionMetricsCached(
      ctx, claudeHome_, entry->Dir, entry->Name, cache, SinceBound(since_ms));
  if (!list.ok()) return Wrap(list.error(), "sessions: list lengths");
  // Flushed only after the listing succeeded; a failed one returns above and leaves the flush to a
  // later call.
  if (cache) cache->Flush();
  json::Array out;
  for (const sessions::Summary& s : *list) {
    // These two keys are spelled by hand because the entry does not go through kWindowForm; they
    // must stay equal to the camelCase names the full summaries use.
    out.push_back(json::Value(json::Object{{"startedAt", s.StartedAt}, {"durationMs", s.DurationMs}}));
  }
  return json::Value(std::move(out));
}

// Limit and cursor are clamped to int but not otherwise checked, so zero and negative values reach
// sessions::GetSession as the page sent them.
Result<json::Value> SessionsAPI::GetSession(const std::string& project, const std::string& session,
                                            int64_t limit, int64_t cursor) {
  const ctx::Context ctx = hub_->AppContext();
  Result<projectregistry::Entry> entry = LookupProjectByName(ctx, home_, project);
  if (!entry.ok()) return Wrap(entry.error(), "sessions: get");
  Result<sessions::Session> s = sessions::GetSession(ctx, claudeHome_, entry->Dir, entry->Name,
                                                     session, ClampInt(limit), ClampInt(cursor));
  if (!s.ok()) return Wrap(s.error(), "sessions: get");
  return SessionDetailToDTO(*s);
}

// Checks every member of the request before the index reader is made, and returns at the first bad
// one, so a malformed request costs no collection. The home folders, the clock and the reader come
// from this side and cannot be set by the page.
Result<json::Value> SessionsAPI::GetSessionStats(const json::Object& request) {
  ZV_ASSIGN_OR_RETURN(std::string window, TextMember(request, "window"));
  // An absent or empty window leaves the span at zero, which is handed to Collect as it is; only a
  // text that is present gets parsed.
  std::chrono::nanoseconds span{0};
  if (!window.empty()) {
    Result<std::chrono::nanoseconds> parsed = sessionstats::ParseDuration(window);
    if (!parsed.ok()) return Wrap(parsed.error(), "sessions stats: parse window");
    span = *parsed;
  }
  sessionstats::Options opts;
  ZV_ASSIGN_OR_RETURN(opts.Projects, TextList(request, "projects", "sessions stats"));
  ZV_ASSIGN_OR_RETURN(opts.Runtime, TextMember(request, "runtime"));
  ZV_ASSIGN_OR_RETURN(opts.Metric, TextMember(request, "metric"));
  ZV_ASSIGN_OR_RETURN(opts.By, TextMember(request, "by"));
  ZV_ASSIGN_OR_RETURN(opts.Refresh, FlagMember(request, "refresh", "sessions stats"));
  ZV_ASSIGN_OR_RETURN(opts.RequireIndex, FlagMember(request, "requireIndex", "sessions stats"));
  analyticsindex::LiveReader reader(analyticsindex::DefaultIndexConfig(home_, claudeHome_));
  opts.ZolvaneHome = home_;
  opts.ClaudeHome = claudeHome_;
  opts.Window = span;
  opts.Now = std::chrono::system_clock::now();
  // Options holds only a pointer to the reader on this stack frame, so the reader must be declared
  // before Collect runs and stay alive until it returns.
  opts.Index = &reader;
  ctx::Cancellable limited = ctx::WithTimeout(hub_->AppContext(), kStatsTimeLimit);
  Result<sessionstats::StatsReport> report = sessionstats::Collect(limited.ctx, std::move(opts));
  // Cancelled before the report is looked at, so the failure return and the success return both
  // end the limited context.
  limited.cancel();
  if (!report.ok()) return report.error();
  return SessionStatsToDTO(*report);
}

// Refuses bad input while the page still waits for the answer: the stream id, then the project,
// then the session id. Only when all three pass does the hub get a source to run.
Error SessionsAPI::StartSessionStream(const std::string& id, const std::string& project,
                                      const std::string& session) {
  // The id is checked before the project, so a bad id gets the streams'
  // own text; the hub refuses it without looking at the source.
  if (!ValidStreamID(id)) return hub_->Start(id, {});
  Result<projectregistry::Entry> entry = LookupProjectByName(hub_->AppContext(), home_, project);
  if (!entry.ok()) return Wrap(entry.error(), "sessions: stream start");
  if (Error bad = sessions::ValidateSessionID(session); bad) return Wrap(bad, "sessions: stream start");
  // The source captures copies of the paths and the session id, not this object or the caller's
  // references, so it can run after StartSessionStream has returned.
  return hub_->Start(id, [claude = claudeHome_, dir = entry->Dir, session](
                             const ctx::Context& sctx, const ItemSink& emit) {
    Result<std::unique_ptr<sessions::Subscription>> sub =
        sessions::Subscribe(sctx, claude, dir, session, sessions::TailFull::kWait);
    // A subscription that cannot be opened ends the stream with the same word as one that has run
    // its course; its error text is not passed on.
    if (!sub.ok()) return std::string("closed");
    sessions::Update u;
    // Each update becomes one item for the page. The first event of another kind ends the loop,
    // and the stream's own context goes into every Next so that the wait is tied to this stream.
    while ((*sub)->Next(sctx, &u) == sessions::Subscription::Event::Update) {
      emit(SessionMessageToDTO(u.Message));
    }
    return std::string("closed");
  });
}

Error SessionsAPI::StopSessionStream(const std::string& id) { return hub_->Stop(id); }

// Takes only the home folder and the request, so it needs no SessionsAPI and no hub. The flags
// apply and confirmApply are read separately and both default to false; they are passed on as
// given, without comparing them here, and the report's dryRun tells the page which kind of run
// took place.
Result<json::Value> RedactSessions(const std::string& home, const json::Object& request) {
  sessionredact::Options opts;
  opts.ZolvaneHome = home;
  // Empty: the redactor resolves Claude Code's home itself.
  opts.ClaudeHome.clear();
  // Empty project and session lists are passed on like any others, so the meaning of "no filter"
  // is decided by the redactor and not here.
  ZV_ASSIGN_OR_RETURN(opts.Projects, TextList(request, "projects", "session redaction"));
  ZV_ASSIGN_OR_RETURN(opts.Sessions, TextList(request, "sessions", "session redaction"));
  ZV_ASSIGN_OR_RETURN(opts.Apply, FlagMember(request, "apply", "session redaction"));
  ZV_ASSIGN_OR_RETURN(opts.ConfirmApply, FlagMember(request, "confirmApply", "session redaction"));
  ZV_ASSIGN_OR_RETURN(opts.RedactEmails, FlagMember(request, "redactEmails", "session redaction"));
  // A rewrite half done is worse than a slow one: the page cannot cancel it.
  Result<sessionredact::Report> report =
      sessionredact::Redact(ctx::Context::Background(), std::move(opts));
  if (!report.ok()) return report.error();
  return SessionRedactReportToDTO(*report);
}

// Each method holds its own copy of the shared pointer, so the api lives as long as any of them
// does. Arguments are positional and are unpacked before the call; the first one that fails
// returns its error, and the method name passed along lets the helper say which call was at fault.
std::shared_ptr<BoundObject> NewSessionsAPIObject(std::shared_ptr<SessionsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "SessionsAPI";
  obj->Methods["ListSessions"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(a, 0, "ListSessions"));
    return api->ListSessions(project);
  };
  obj->Methods["ListSessionsSince"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(a, 0, "ListSessionsSince"));
    ZV_ASSIGN_OR_RETURN(int64_t since, IntArg(a, 1, "ListSessionsSince"));
    return api->ListSessionsSince(project, since);
  };
  obj->Methods["ListSessionLengthsSince"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(a, 0, "ListSessionLengthsSince"));
    ZV_ASSIGN_OR_RETURN(int64_t since, IntArg(a, 1, "ListSessionLengthsSince"));
    return api->ListSessionLengthsSince(project, since);
  };
  // The page must send four arguments in this order: project, session, limit, cursor. Both numbers
  // arrive as 64-bit values and are narrowed later, in GetSession.
  obj->Methods["GetSession"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(a, 0, "GetSession"));
    ZV_ASSIGN_OR_RETURN(std::string session, StringArg(a, 1, "GetSession"));
    ZV_ASSIGN_OR_RETURN(int64_t limit, IntArg(a, 2, "GetSession"));
    ZV_ASSIGN_OR_RETURN(int64_t cursor, IntArg(a, 3, "GetSession"));
    return api->GetSession(project, session, limit, cursor);
  };
  obj->Methods["GetSessionStats"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "GetSessionStats"));
    return api->GetSessionStats(*req);
  };
  obj->Methods["StartSessionStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StartSessionStream"));
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(a, 1, "StartSessionStream"));
    ZV_ASSIGN_OR_RETURN(std::string session, StringArg(a, 2, "StartSessionStream"));
    ZV_TRY_STATUS(api->StartSessionStream(id, project, session));
    // Starting and stopping a stream have no result to show, so success answers a default-made
    // JSON value; the messages themselves travel through the hub's emitter.
    return json::Value();
  };
  obj->Methods["StopSessionStream"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "StopSessionStream"));
    ZV_TRY_STATUS(api->StopSessionStream(id));
    return json::Value();
  };
  return obj;
}

// A separate object because redaction uses neither the stream hub nor the summary cache. The home
// text is moved into the method, which keeps it for as long as the object holds that method.
std::shared_ptr<BoundObject> NewSessionRedactAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "SessionRedactAPI";
  obj->Methods["RedactSessions"] = [home = std::move(home)](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, "RedactSessions"));
    return RedactSessions(home, *req);
  };
  return obj;
}

}  // namespace zv::api
