/*
 * Answers the session routes by resolving a project name to its registry entry and handing that
 * entry's folder to the session services. The project handler splits the path and picks listing,
 * detail or live follow from the session segment and the path's ending. Listing, detail and follow
 * build their rows with the same form, so a message looks alike in a page and in a stream frame.
 * The state behind the handlers is made once at set-up and shared by later requests. Statistics
 * and redaction have paths of their own and take their projects from the request instead.
 */
#include "gui/dashboardroutes/sessionroutes.h"

#include <charconv>
#include <memory>

#include "base/json/prefix.h"
#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/routeio.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "insight/sessionredact/sessionredact.h"
#include "insight/sessions/cache.h"
#include "insight/sessions/sessionrecords.h"
#include "insight/sessions/sessions.h"
#include "insight/sessionstats/sessionstats.h"
#include "state/dashboardserver/responses.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// 720 hours are 30 days; used when a request names no window.
constexpr std::chrono::hours kDefaultStatsWindow{720};

void NotFound(ds::ResponseWriter& w) { ds::PlainError(w, 404, "404 page not found"); }

// The dashboard's spelling: snake_case, read by the page as it is; a
// summary without its title, a summary and a detail without their runtime
// (source), a message's sidechain flag before its call id, a usage without
// its zero counts, a block without null payloads.
using F = sessions::SessionField;
constexpr F kDashboardSummary[] = {
    F::kId,         F::kProjectId,  F::kStartedAt,          F::kEndedAt,   F::kMessageCount,
    F::kModel,      F::kDurationMs, F::kLastMessagePreview, F::kSizeBytes, F::kToolCalls,
    F::kSkillsUsed, F::kUsage,      F::kSubagents};
constexpr F kDashboardMessage[] = {
    F::kUuid,       F::kType,        F::kTimestamp, F::kRole,
    F::kContent,    F::kToolName,    F::kToolUseId, F::kParentToolUseId,
    F::kParentUuid, F::kIsSidechain, F::kCallId,    F::kModel,
    F::kUsage};
constexpr F kDashboardDetail[] = {F::kId,       F::kProjectId, F::kStartedAt,  F::kModel,
                                  F::kUsage,    F::kCwd,       F::kGitBranch,  F::kIsWorktree,
                                  F::kMessages, F::kCursor,    F::kParseErrors};
// The one form behind the four row functions below. A field added to or taken from one of the
// lists above changes what the page receives, and a message change reaches both the detail
// document and the live frames.
constexpr sessions::SessionForm kDashboardForm{.Keys = strutil::KeyCase::kSnake,
                                               .Usage = sessions::kSessionUsageMembers,
                                               .Subagent = sessions::kSessionSubagentMembers,
                                               .Summary = kDashboardSummary,
                                               .Block = sessions::kSessionBlockMembers,
                                               .Message = kDashboardMessage,
                                               .Detail = kDashboardDetail,
                                               .ZeroCounts = false,
                                               .NullPayloads = false};

}  // namespace

json::Value SessionUsageRow(const sessions::Usage& u) {
  return sessions::SessionUsageRecord(u, kDashboardForm);
}

json::Value SessionSummaryRow(const sessions::Summary& s) {
  return sessions::SessionSummaryRecord(s, kDashboardForm);
}

json::Value SessionMessageRow(const sessions::Message& m) {
  return sessions::SessionMessageRecord(m, kDashboardForm);
}

json::Value SessionDetailDocument(const sessions::Session& s) {
  json::Value doc = sessions::SessionDetailRecord(s, kDashboardForm);
  doc.as_object().Set("schema_version", 1);
  return doc;
}

namespace {

// A decimal integer, or nothing.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  // The whole text has to be the number: "12" gives 12 and "-3" gives -3, while "12x", "+5", an
  // empty text and 9223372036854775808, one beyond the 64-bit range, give nothing.
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// Held by shared pointer in the route closures. The folders and the heartbeat are set before the
// first request and only read afterwards; the cache is the one member that requests work on.
struct SessionState {
  std::string Home;
  std::string ClaudeHome;
  std::chrono::milliseconds Heartbeat{ds::kDefaultStreamHeartbeat};
  std::unique_ptr<sessions::SummaryCache> Cache;  // null without a home
};

// The registry entry of the path's project; the handler has answered when
// this returns nothing.
std::optional<projectregistry::Entry> LookupProject(const ds::Request& r, ds::ResponseWriter& w,
                                                    const SessionState& s,
                                                    const std::string& name) {
  Result<projectregistry::Entry> e = LookupProjectByName(r, s.Home, name);
  if (e.ok()) return std::move(*e);
  // The shared writer answers refused, unknown and ambiguous names. What it leaves unanswered
  // becomes the 500 here, so a caller that gets nothing back must return without writing.
  if (!WriteProjectLookupError(w, e.error())) ds::WriteError(w, 500, "registry unavailable");
  return std::nullopt;
}

// The part of the listing one reply carries. A caller that names neither
// a limit nor a cursor gets every row, as before paging existed; one that
// names either gets a page and a cursor to the next one, so a project with
// thousands of sessions answers in a few kilobytes.
struct ListPage {
  // While this is false the other two members mean nothing and the listing is sent whole.
  bool Paged = false;
  size_t From = 0;
  size_t Limit = 0;
};

// The page size when only a cursor is given. A limit above the maximum is lowered and not refused:
// 5000 is served as 1000.
constexpr size_t kDefaultListPage = 200;
constexpr size_t kMaxListPage = 1000;

// The page the query asks for, or the refusal's text.
Result<ListPage> ParseListPage(const ds::Request& r) {
  ListPage page;
  const std::vector<std::string> limit = QueryAll(r, "limit");
  const std::vector<std::string> cursor = QueryAll(r, "cursor");
  // Presence decides and not the value: a limit or cursor that is there but empty still asks for a
  // page, and is then refused below as no integer.
  if (limit.empty() && cursor.empty()) return page;
  page.Paged = true;
  page.Limit = kDefaultListPage;
  // A repeated key is refused here, unlike in the detail route, which takes the first value.
  if (limit.size() > 1) return Error::New("limit must be a single integer");
  if (cursor.size() > 1) return Error::New("cursor must be a single integer");
  if (!limit.empty()) {
    std::optional<int64_t> n = ParseInt(limit[0]);
    if (!n || *n <= 0) return Error::New("limit must be a positive integer");
    page.Limit = static_cast<size_t>(std::min<int64_t>(*n, kMaxListPage));
  }
  if (!cursor.empty()) {
    std::optional<int64_t> n = ParseInt(cursor[0]);
    if (!n || *n < 0) return Error::New("cursor must be a non-negative integer");
    // Not bounded by the number of rows, which is unknown at this point; HandleList does that once
    // it has the listing.
    page.From = static_cast<size_t>(*n);
  }
  return page;
}

// The checks run in a fixed order: method, project, page, then the time bound. An unknown project
// is therefore reported as such even when the limit is malformed too, and no transcripts are
// listed until the query has passed.
void HandleList(ds::Request& r, ds::ResponseWriter& w, SessionState& s, const SessionPath& p) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  std::optional<projectregistry::Entry> project = LookupProject(r, w, s, p.Project);
  if (!project) return;
  Result<ListPage> page = ParseListPage(r);
  if (!page.ok()) return ds::WriteError(w, 400, page.error().Message());
  const std::vector<std::string> since = QueryAll(r, "since_unix_milli");
  Result<std::vector<sessions::Summary>> rows = std::vector<sessions::Summary>{};
  // The presence of since_unix_milli picks the source, not its value: without it the plain listing
  // runs and the cache stays untouched, while even a 0 goes through the cached metrics listing.
  if (since.empty()) {
    rows = sessions::ListSessions(r.Context, s.ClaudeHome, project->Dir, project->Name);
  } else {
    if (since.size() > 1) {
      return ds::WriteError(w, 400, "since_unix_milli must be a single integer");
    }
    std::optional<int64_t> ms = ParseInt(since[0]);
    if (!ms) return ds::WriteError(w, 400, "since_unix_milli must be an integer");
    std::chrono::system_clock::time_point bound{};
    // Zero and negative values leave the bound at its default, the clock's epoch.
    if (*ms > 0) bound = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
    rows = sessions::ListSessionMetricsCached(r.Context, s.ClaudeHome, project->Dir,
                                              project->Name, s.Cache.get(), bound);
    // Flushed before the result is tested, so this also runs after a listing that failed. The
    // pointer is null when no home is configured.
    if (s.Cache) s.Cache->Flush();
  }
  if (!rows.ok()) return ds::WriteError(w, 500, "list sessions unavailable");
  const size_t all = rows->size();
  // With 450 rows and a limit of 200, cursor 400 gives from 400 and to 450, since only 50 rows are
  // left. Cursor 900 is pulled back to 450 and gives an empty page. Because from never passes the
  // row count, the unsigned subtraction below cannot wrap around.
  const size_t from = page->Paged ? std::min(page->From, all) : 0;
  const size_t to = page->Paged ? from + std::min(page->Limit, all - from) : all;
  json::Array out;
  for (size_t i = from; i < to; ++i) out.push_back(SessionSummaryRow((*rows)[i]));
  // Counts the rows of this reply, while the cursor's own total counts the whole listing: in the
  // example above, 50 against 450.
  json::Object doc{{"sessions", json::Value(std::move(out))},
                   {"total", static_cast<long long>(to - from)}};
  // The cursor is a row position in a listing built anew for each request, not a session id. A
  // null next marks the last page; a reply without paging has no cursor member at all.
  if (page->Paged) {
    doc.Set("cursor", json::Object{{"next", to < all ? json::Value(static_cast<long long>(to))
                                                     : json::Value()},
                                   {"total", static_cast<long long>(all)}});
  }
  doc.Set("schema_version", 1);
  ds::WriteJSON(w, 200, std::move(doc));
}

void HandleDetail(ds::Request& r, ds::ResponseWriter& w, const SessionState& s,
                  const SessionPath& p) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  if (p.Session.empty()) return NotFound(w);
  // Neither is refused: a bad page size or cursor reads the first page.
  std::optional<int64_t> limit = ParseInt(QueryValue(r, "limit"));
  std::optional<int64_t> cursor = ParseInt(QueryValue(r, "cursor"));
  // Capped at 1073741824 before the cast, so a large 64-bit number such as 5000000000 still fits
  // an int. An absent, malformed, zero or negative limit becomes 200; the start position falls
  // back to 0 in the same way.
  const int page = limit && *limit > 0 ? static_cast<int>(std::min<int64_t>(*limit, 1 << 30)) : 200;
  const int from = cursor && *cursor > 0 ? static_cast<int>(std::min<int64_t>(*cursor, 1 << 30)) : 0;
  std::optional<projectregistry::Entry> project = LookupProject(r, w, s, p.Project);
  if (!project) return;
  Result<sessions::Session> session = sessions::GetSession(
      r.Context, s.ClaudeHome, project->Dir, project->Name, p.Session, page, from);
  if (!session.ok()) {
    // The message text decides between 404 and 500, so these words have to stay in the error that
    // the session service gives for an unknown session.
    if (session.error().Message().find("not found") != std::string::npos) return NotFound(w);
    return ds::WriteError(w, 500, "get session unavailable");
  }
  ds::WriteJSON(w, 200, SessionDetailDocument(*session));
}

// Follows one session until the client leaves, the server closes or the follow itself ends. Each
// round waits for one event or one heartbeat, and a write or flush that fails ends the handler.
void HandleStream(ds::Request& r, ds::ResponseWriter& w, const SessionState& s,
                  const SessionPath& p) {
  if (p.Session.empty()) return NotFound(w);
  std::string id = p.Session;
  // Both the plain id and the id with this suffix name the same session: "abc-stream" follows
  // "abc". The suffix is 7 characters long.
  if (id.ends_with("-stream")) id.resize(id.size() - 7);
  std::optional<projectregistry::Entry> project = LookupProject(r, w, s, p.Project);
  if (!project) return;
  // Subscribing comes before the headers because a failure can only be answered with a status
  // while none has been sent.
  Result<std::unique_ptr<sessions::Subscription>> sub =
      sessions::Subscribe(r.Context, s.ClaudeHome, project->Dir, id);
  if (!sub.ok()) return ds::WriteError(w, 400, sub.error().Message());
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Asks an nginx proxy in front of the server not to collect the frames before passing them on.
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // Sends the headers at once, so the client sees the stream open even when no message comes for a
  // while.
  if (!w.Flush()) return;
  // Numbers message frames only; heartbeats and the end frame do not advance it.
  int64_t frame = 0;
  for (;;) {
    sessions::Update u;
    // Waits one heartbeat at most: a quiet stream then writes a comment, and
    // a client that left is found by that write.
    ctx::Cancellable beat = ctx::WithTimeout(r.Context, s.Heartbeat);
    switch ((*sub)->Next(beat.ctx, &u)) {
      case sessions::Subscription::Event::Cancelled:
        // The beat's context is derived from the request's, so a cancelled wait has two causes. If
        // the request is still live, just the heartbeat time ran out.
        if (!r.Context.Done()) {
          if (!w.Write(ds::kStreamHeartbeatFrame) || !w.Flush()) return;
          // Leaves the switch and not the loop, so the next round waits with a fresh timeout.
          break;
        }
        return;  // the client left or the server closes: no end frame
      case sessions::Subscription::Event::Closed:
        (void)w.Write("data: {\"event\":\"end\"}\n\n");
        (void)w.Flush();
        return;
      case sessions::Subscription::Event::Update: {
        const std::string data = json::Compact(
            json::Object{{"event", "message"}, {"payload", SessionMessageRow(u.Message)}});
        // The blank line ends a server-sent event. One data line is enough because JSON escapes
        // the line breaks inside strings and the compact form adds none.
        if (!w.Write("id: " + std::to_string(frame++) + "\ndata: " + data + "\n\n") ||
            !w.Flush()) {
          return;
        }
        break;
      }
    }
  }
}

void HandleStats(ds::Request& r, ds::ResponseWriter& w, const SessionState& s,
                 const analyticsindex::Config& index) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  std::chrono::nanoseconds window = kDefaultStatsWindow;
  // An absent or empty window keeps the 30 days; one that does not parse is refused, not replaced
  // by the default.
  if (const std::string text = QueryValue(r, "window"); !text.empty()) {
    Result<std::chrono::nanoseconds> d = timefmt::ParseDuration(text);
    if (!d.ok()) return ds::WriteError(w, 400, "invalid window");
    window = *d;  // zero or less: the service's own default
  }
  // The options carry a pointer to this reader, so it has to stay alive until Collect has
  // returned.
  analyticsindex::LiveReader reader(index);
  sessionstats::Options opts;
  opts.ZolvaneHome = s.Home;
  opts.ClaudeHome = s.ClaudeHome;
  opts.Projects = QueryAll(r, "project");
  opts.Runtime = QueryValue(r, "runtime");
  opts.Metric = QueryValue(r, "metric");
  opts.By = QueryValue(r, "by");
  opts.Window = window;
  // Only the exact text "true" switches this on; "1" or "TRUE" leaves it off. The same goes for
  // require_index below.
  opts.Refresh = QueryValue(r, "refresh") == "true";
  opts.Index = &reader;
  opts.RequireIndex = QueryValue(r, "require_index") == "true";
  Result<sessionstats::StatsReport> report = sessionstats::Collect(r.Context, std::move(opts));
  if (!report.ok()) return ds::WriteError(w, 500, "session stats unavailable");
  ds::WriteJSON(w, 200, report->ToJSON());
}

// A list of strings member: absent or null is empty, another kind fails.
bool Strings(const json::Value& body, std::string_view key, std::vector<std::string>* out) {
  const json::Value* v = body.Get(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::Value& s : v->as_array()) {
    if (!s.is_string()) return false;
    // When a later element is no string, the earlier ones are already in the list. A caller has to
    // drop the list on false, as the redaction handler does by answering 400.
    out->push_back(s.as_string());
  }
  return true;
}

// An absent or null member leaves *out as it was, so the default in the options stands. The text
// "true" is not a boolean and fails.
bool Bool(const json::Value& body, std::string_view key, bool* out) {
  const json::Value* v = body.Get(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  *out = v->as_bool();
  return true;
}

void HandleRedact(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  if (ds::RefuseMutation(r, w)) return;
  sessionredact::Options opts;
  opts.ZolvaneHome = home;
  size_t end = 0;
  // The size is tested first, so an oversized body is never parsed. It becomes an ordinary error
  // and gets the same reply as malformed JSON.
  Result<json::Value> body = r.Body.size() > kDefaultBodyLimit
                                 ? Result<json::Value>(Error::New("body too large"))
                                 : json::DecodePrefix(r.Body, &end);
  // Evaluated from left to right: the body is read only after it has proved to be an object, and
  // the options fill up along the way. The first member of a wrong kind stops the chain, and the
  // half-filled options are dropped with the 400.
  if (!body.ok() || !body->is_object() || !Strings(*body, "projects", &opts.Projects) ||
      !Strings(*body, "sessions", &opts.Sessions) || !Bool(*body, "apply", &opts.Apply) ||
      !Bool(*body, "confirm_apply", &opts.ConfirmApply) ||
      !Bool(*body, "redact_emails", &opts.RedactEmails)) {
    return ds::WriteError(w, 400, "invalid JSON body");
  }
  Result<sessionredact::Report> report = sessionredact::Redact(r.Context, std::move(opts));
  if (!report.ok()) return ds::WriteError(w, 400, report.error().Message());
  ds::WriteJSON(w, 200, report->ToJSON());
}

std::shared_ptr<SessionState> NewState(const ds::Config& cfg) {
  auto s = std::make_shared<SessionState>();
  s->Home = cfg.ZolvaneHome;
  s->ClaudeHome = cfg.ClaudeHome;
  // A configured heartbeat of zero or less keeps the default, since a wait of no length would make
  // the follow write heartbeats without pause.
  if (cfg.StreamHeartbeat.count() > 0) s->Heartbeat = cfg.StreamHeartbeat;
  if (!s->Home.empty()) {
    // Loaded once per handler and then shared by its requests; without a home there is no folder
    // to keep it in, and the pointer stays null.
    s->Cache = sessions::SummaryCache::Load(pathx::Join({s->Home, "cache", "analytics"}));
  }
  return s;
}

}  // namespace

std::optional<SessionPath> ExtractProjectSessionSegments(std::string_view path) {
  std::optional<ProjectFamilyPath> p = SplitProjectFamilyPath(path, "sessions");
  if (!p) return std::nullopt;
  return SessionPath{std::move(p->Project), std::move(p->Segment)};
}

// Builds the state once, outside the closure, so that requests share one cache instead of loading
// it each time.
ds::Handler ProjectSessionsHandler(const ds::Config& cfg) {
  std::shared_ptr<SessionState> state = NewState(cfg);
  return [state](ds::Request& r, ds::ResponseWriter& w) {
    std::optional<SessionPath> p = ExtractProjectSessionSegments(r.Path);
    if (!p) return NotFound(w);
    // The order matters: no session segment means the listing, then an ending of "/stream" means
    // the follow, and the rest is a detail. "sessions/x" and "sessions/x/other" both show session
    // x, and "sessions/x/stream" follows it.
    if (p->Session.empty()) return HandleList(r, w, *state, *p);
    if (r.Path.ends_with("/stream")) return HandleStream(r, w, *state, *p);
    HandleDetail(r, w, *state, *p);
  };
}

void RegisterSessionRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // Filled by hand and not through NewState: the statistics need only the two folders, so no
  // summary cache is loaded for them.
  auto state = std::make_shared<SessionState>();
  state->Home = cfg.ZolvaneHome;
  state->ClaudeHome = cfg.ClaudeHome;
  const auto index = std::make_shared<const analyticsindex::Config>(
      analyticsindex::DefaultIndexConfig(cfg.ZolvaneHome, cfg.ClaudeHome));
  mux.Handle("/api/sessions/stats", [state, index](ds::Request& r, ds::ResponseWriter& w) {
    HandleStats(r, w, *state, *index);
  });
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/security/session-redact",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleRedact(r, w, home); });
}

}  // namespace zv::dashboardroutes
